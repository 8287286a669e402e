// PlanHook: a harness handler declared for a whole test script (handler
// name, the kind of section it applies to, and its criteria).
#include "kelvo/contexts.h"

namespace nb = nanobind;
using kelvo::kwarg;

namespace {

const char *const kModule = "velmora.kelvo.testscriptinitinfo.planhook";

kelvo::ModuleGlobals globals;

nb::handle set_args_table() {
    static nb::handle table = [] {
        nb::handle text = kelvo::builtin_kind("str");
        return kelvo::table({kelvo::optional("name", text), kelvo::optional("criteria", text),
                             kelvo::optional("type", text)})
            .release();
    }();
    return table;
}

// A hook applies to testcases or to sections, spelt exactly so; anything
// else is logged and refused with InvalidOptionError.
void check_type(nb::handle self, nb::handle type) {
    if (nb::str("testcase").equal(type) || nb::str("section").equal(type)) return;
    nb::getattr(self, "log")
        .attr("error")(
            "type of tavhandler in a testscript should be testcase or section. %s is not a valid "
            "value",
            type);
    kelvo::raise_error(globals("InvalidOptionError")());
}

nb::object given_or(nb::handle fields, const char *name, const char *fallback) {
    nb::object value = kwarg(fields, name);
    return value.is_valid() ? value : nb::object(nb::str(fallback));
}

void init(nb::handle self, nb::kwargs fields) {
    kelvo::set_field(self, "log", kelvo::import_attr("logging", "getLogger")(kModule));
    kelvo::set_field(self, "tag", kelvo::interned("tavhandler"));
    kelvo::set_field(self, "name", given_or(fields, "name", ""));
    nb::object type = given_or(fields, "type", "testcase");
    check_type(self, type);
    kelvo::set_field(self, "type", type);
    kelvo::set_field(self, "criteria", given_or(fields, "criteria", ""));
    kelvo::set_field(self, "children", kelvo::texts({"name", "type", "criteria"}));
}

// The type is checked with the rest before anything is stored, so a refused
// type leaves the hook as it was.
void set_args(nb::handle self, nb::kwargs fields) {
    kelvo::validate(set_args_table(), fields);
    if (nb::object type = kwarg(fields, "type"); type.is_valid()) check_type(self, type);
    kelvo::copy_present(self, set_args_table(), fields);
}

}  // namespace

// Module planhook: binds KelvoNode, InvalidOptionError and ParamChecker, and
// defines the class PlanHook (constructor, set_args; generic rendering of
// name, type and criteria).
NB_MODULE(planhook, m) {
    globals.bind(m);
    kelvo::bind_imports(m, "velmora.kelvo.toplevel.kelvonode", {"KelvoNode"});
    kelvo::bind_imports(m, "velmora.kelvo.exceptions.kelvo_faults", {"InvalidOptionError"});
    kelvo::bind_imports(m, "velmora.kelvo.utils.paramchecker", {"ParamChecker"});

    kelvo::ClassBuilder("PlanHook", kModule, nb::object(m.attr("KelvoNode")))
        .attr("__doc__", nb::str("A harness handler declared for a whole test script."))
        .method("__init__", &init, nb::arg("fields"))
        .method("set_args", &set_args, nb::arg("fields"))
        .build(m);
}
