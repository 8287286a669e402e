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
    if (kelvo::interned("testcase").equal(type) || kelvo::interned("section").equal(type)) return;
    nb::getattr(self, "log")
        .attr("error")(
            "type of tavhandler in a testscript should be testcase or section. %s is not a valid "
            "value",
            type);
    kelvo::raise_error(globals("InvalidOptionError")());
}

// The module's logger, asked of the logging module by name at each call, as
// `logging.getLogger(name)` asks it.
nb::object module_logger() {
    static nb::handle logging = nb::module_::import_("logging").release();  // kept for the process
    return kelvo::field(logging, "getLogger")(kelvo::interned(kModule));
}

nb::object given_or(nb::handle fields, const char *name, const char *fallback) {
    nb::object value = kwarg(fields, name);
    return value.is_valid() ? value : nb::borrow(kelvo::interned(fallback));
}

// The hook's fields before its type and after it, in their order; the type is
// checked before it is set, and only then are the later fields made.
const kelvo::FieldRows *head_fields;
const kelvo::FieldRows *tail_fields;

const kelvo::FieldRows &make_head_fields() {
    return kelvo::kept_rows({
        kelvo::made_by("log", &module_logger),
        kelvo::fixed("tag", kelvo::interned("tavhandler")),
        {"name", kelvo::empty_text()},
    });
}

const kelvo::FieldRows &make_tail_fields() {
    return kelvo::kept_rows({
        {"criteria", kelvo::empty_text()},
        kelvo::made_by("children",
                       [] { return nb::object(kelvo::texts({"name", "type", "criteria"})); }),
    });
}

void init(nb::handle self, kelvo::Named named) {
    nb::handle fields = named.dict;
    kelvo::init_fields(self, *head_fields, fields);
    nb::object type = given_or(fields, "type", "testcase");
    check_type(self, type);
    kelvo::set_field(self, "type", type);
    kelvo::init_fields(self, *tail_fields, fields);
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
    head_fields = &make_head_fields();
    tail_fields = &make_tail_fields();

    kelvo::with_constructor<&init>(
        kelvo::ClassBuilder("PlanHook", kModule, nb::object(m.attr("KelvoNode")))
            .attr("__doc__", nb::str("A harness handler declared for a whole test script."))
            .method("set_args", &set_args, nb::arg("fields"))
            .build(m));
}
