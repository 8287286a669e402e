// Handler elements: the harness handler (TavHandler), the handler section of
// the nine infrastructure kinds (InfraHandlerSection) and its init info.
#include "kelvo/contexts.h"

namespace nb = nanobind;

namespace {

kelvo::ModuleGlobals globals;

nb::handle tavhandler_table() {
    static nb::handle table = [] {
        nb::handle text = kelvo::builtin_kind("str");
        return kelvo::table({kelvo::optional("name", text), kelvo::optional("condition", text)})
            .release();
    }();
    return table;
}

// `value` when it is a non-empty value, else `fallback`.
nb::object or_default(nb::handle value, const char *fallback) {
    return nb::bool_(value) ? nb::borrow(value) : nb::object(nb::str(fallback));
}

// The handler's fields after its tag, in their order; `runtime` is set from
// the two times once they are. Only a handler whose parent is a section ever
// gets run information.
const kelvo::FieldRows *tavhandler_fields;

const kelvo::FieldRows &make_tavhandler_fields() {
    return kelvo::kept_rows({
        kelvo::stamped("starttime", globals),
        kelvo::fixed("name", nb::str("")),
        kelvo::fixed("condition", nb::str("")),
        kelvo::fixed("runinfo", nb::none()),
        kelvo::stamped("stoptime", globals),
        kelvo::fixed("runtime", nb::none()),
    });
}

// The section's fields after its tag and name, in their order; `runtime` is
// set from the two times once they are.
const kelvo::FieldRows *section_fields;

const kelvo::FieldRows &make_section_fields() {
    return kelvo::kept_rows({
        kelvo::stamped("starttime", globals),
        kelvo::fixed("error", nb::none()),
        kelvo::stamped("stoptime", globals),
        kelvo::fixed("runtime", nb::none()),
        kelvo::made_by("runinfo", kelvo::new_element(globals, "RunInfo")),
        kelvo::made_by("initinfo", kelvo::new_element(globals, "InfraHandlerInitInfo")),
    });
}

void init_tavhandler(nb::handle self, nb::handle tag) {
    kelvo::set_field(self, "tag", or_default(tag, "tavhandler"));
    kelvo::start_fields(self, *tavhandler_fields);
    kelvo::set_runtime(self);
}

void set_tavhandler_args(nb::handle self, nb::kwargs fields) {
    kelvo::validated_set_args(self, tavhandler_table(), fields);
}

void init_section(nb::handle self, nb::handle tag, nb::handle name) {
    kelvo::set_field(self, "tag", or_default(tag, "infrahandler"));
    kelvo::set_field(self, "name", or_default(name, "noname"));
    kelvo::start_fields(self, *section_fields);
    kelvo::set_runtime(self);
}

nb::str section_text_form(nb::handle self) {
    return kelvo::keyed_form("InfraHandlerSection", {{"tag", nb::getattr(self, "tag")},
                                                     {"name", nb::getattr(self, "name")}});
}

}  // namespace

// Module handlers: binds KelvoNode, LogFile, RunInfo, ParamChecker and
// get_time, and defines the classes TavHandler (constructor, set_args),
// InfraHandlerSection (constructor, text form) and InfraHandlerInitInfo
// (constructor). All three render by the generic rules.
NB_MODULE(handlers, m) {
    globals.bind(m);
    kelvo::bind_imports(m, "velmora.kelvo.toplevel.kelvonode", {"KelvoNode"});
    kelvo::bind_imports(m, "velmora.kelvo.infra", {"LogFile"});
    kelvo::bind_imports(m, "velmora.kelvo.runinfo", {"RunInfo"});
    kelvo::bind_imports(m, "velmora.kelvo.utils.paramchecker", {"ParamChecker"});
    kelvo::bind_imports(m, "velmora.utils.utils", {"get_time"});
    tavhandler_fields = &make_tavhandler_fields();
    section_fields = &make_section_fields();
    nb::object node = m.attr("KelvoNode");
    const char *module = "velmora.kelvo.handlers";

    kelvo::with_constructor<&init_tavhandler>(
        kelvo::ClassBuilder("TavHandler", module, node)
            .attr("__doc__", nb::str("A handler procedure that the test harness ran."))
            .method("set_args", &set_tavhandler_args, nb::arg("fields"))
            .build(m),
        {{"tag", nb::none()}});
    kelvo::with_constructor<&init_section>(
        kelvo::ClassBuilder("InfraHandlerSection", module, node)
            .attr("__doc__",
                  nb::str("The part of a run during which one infrastructure handler ran."))
            .method("__repr__", &section_text_form)
            .build(m),
        {{"tag", nb::none()}, {"name", nb::none()}});
    kelvo::define_element(m, "Init info of a handler section: its log-file section.",
                          {"InfraHandlerInitInfo",
                           module,
                           "initinfo",
                           {{"logfile", kelvo::new_element(globals, "LogFile")}},
                           kelvo::Takes::nothing});
}
