// Handler elements: the harness handler (TavHandler), the handler section of
// the nine infrastructure kinds (InfraHandlerSection) and its init info.
#include "kelvo/contexts.h"

namespace nb = nanobind;
using kelvo::new_element, kelvo::now;

namespace {

kelvo::ModuleGlobals globals;

// `value` when it is a non-empty value, else `fallback`.
nb::object or_default(nb::handle value, const char *fallback) {
    return nb::bool_(value) ? nb::borrow(value) : nb::object(nb::str(fallback));
}

nb::object handler_tag(nb::handle, nb::handle tag) { return or_default(tag, "tavhandler"); }
nb::object section_tag(nb::handle, nb::handle tag) { return or_default(tag, "infrahandler"); }
nb::object section_name(nb::handle, nb::handle name) { return or_default(name, "noname"); }

nb::str section_text_form(nb::handle self) {
    return kelvo::keyed_form("InfraHandlerSection", {{"tag", nb::getattr(self, "tag")},
                                                     {"name", nb::getattr(self, "name")}});
}

}  // namespace

// Module handlers: binds KelvoNode, LogFile, RunInfo, ParamChecker and
// get_time, and defines the classes TavHandler (constructor, set_args),
// InfraHandlerSection (constructor, text form) and InfraHandlerInitInfo
// (constructor). All three render by the generic rules.
KELVO_MODULE(handlers, m) {
    kelvo::bind_globals(m, globals,
                        {"KelvoNode", "LogFile", "RunInfo", "ParamChecker", "get_time"});
    nb::object none = nb::none();

    kelvo::define_element(m, {.name = "TavHandler",
                              .doc = "A handler procedure that the test harness ran.",
                              .rows = {{.name = "tag", .given = &handler_tag},
                                       {.name = "starttime", .make = now(globals)},
                                       kelvo::text_field("name"),
                                       kelvo::text_field("condition"),
                                       // set only when the parent is a section
                                       {.name = "runinfo", .make = kelvo::none_value()},
                                       {.name = "stoptime", .make = now(globals)},
                                       {.name = "runtime", .given = &kelvo::elapsed}},
                              .params = {{"tag", none}},
                              .setter = kelvo::Setter::plain});
    kelvo::define_element(
        m,
        {.name = "InfraHandlerSection",
         .doc = "The part of a run during which one infrastructure handler ran.",
         .rows = {{.name = "tag", .given = &section_tag},
                  {.name = "name", .given = &section_name, .parameter = 1},
                  {.name = "starttime", .make = now(globals)},
                  {.name = "error", .make = kelvo::none_value()},
                  {.name = "stoptime", .make = now(globals)},
                  {.name = "runtime", .given = &kelvo::elapsed},
                  {.name = "runinfo", .make = new_element(globals, "RunInfo")},
                  {.name = "initinfo", .make = new_element(globals, "InfraHandlerInitInfo")}},
         // shown to inspect; the handler-section starts find their `name` among them
         .params = {{"tag", none}, {"name", none}},
         .shows_signature = true},
        [](kelvo::ClassBuilder &builder) { builder.method("__repr__", &section_text_form); });
    kelvo::define_element(
        m, {.name = "InfraHandlerInitInfo",
            .doc = "Init info of a handler section: its log-file section.",
            .rows = {kelvo::tag_row("initinfo"),
                     {.name = "logfile", .make = new_element(globals, "LogFile")}}});
}
