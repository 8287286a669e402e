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

// Sets `stoptime` to a second reading of the clock and `runtime` to the time
// since `start`.
void stamp_stop(nb::handle self, nb::handle start) {
    nb::object stop = globals.now();
    kelvo::set_field(self, "stoptime", stop);
    kelvo::set_field(self, "runtime", stop - start);
}

void init_tavhandler(nb::handle self, nb::handle tag) {
    kelvo::set_field(self, "tag", or_default(tag, "tavhandler"));
    nb::object start = globals.now();
    kelvo::set_field(self, "starttime", start);
    kelvo::set_field(self, "name", nb::str(""));
    kelvo::set_field(self, "condition", nb::str(""));
    // Only a handler whose parent is a section ever gets run information.
    kelvo::set_field(self, "runinfo", nb::none());
    stamp_stop(self, start);
}

void set_tavhandler_args(nb::handle self, nb::kwargs fields) {
    kelvo::validated_set_args(self, tavhandler_table(), fields);
}

void init_section(nb::handle self, nb::handle tag, nb::handle name) {
    kelvo::set_field(self, "tag", or_default(tag, "infrahandler"));
    kelvo::set_field(self, "name", or_default(name, "noname"));
    nb::object start = globals.now();
    kelvo::set_field(self, "starttime", start);
    kelvo::set_field(self, "error", nb::none());
    stamp_stop(self, start);
    kelvo::set_field(self, "runinfo", globals.make("RunInfo"));
    kelvo::set_field(self, "initinfo", globals.make("InfraHandlerInitInfo"));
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
    nb::object node = m.attr("KelvoNode");
    const char *module = "velmora.kelvo.handlers";

    kelvo::ClassBuilder("TavHandler", module, node)
        .attr("__doc__", nb::str("A handler procedure that the test harness ran."))
        .method("__init__", &init_tavhandler, nb::arg("tag").none() = nb::none())
        .method("set_args", &set_tavhandler_args, nb::arg("fields"))
        .build(m);
    kelvo::ClassBuilder("InfraHandlerSection", module, node)
        .attr("__doc__", nb::str("The part of a run during which one infrastructure handler ran."))
        .method("__init__", &init_section, nb::arg("tag").none() = nb::none(),
                nb::arg("name").none() = nb::none())
        .method("__repr__", &section_text_form)
        .build(m);
    kelvo::element_class({"InfraHandlerInitInfo",
                          module,
                          "initinfo",
                          {{"logfile", kelvo::new_element(globals, "LogFile")}},
                          kelvo::Takes::nothing})
        .attr("__doc__", nb::str("Init info of a handler section: its log-file section."))
        .build(m);
}
