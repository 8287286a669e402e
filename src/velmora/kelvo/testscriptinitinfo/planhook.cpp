// PlanHook: a harness handler declared for a whole test script (handler
// name, the kind of section it applies to, and its criteria).
#include "kelvo/contexts.h"

namespace nb = nanobind;

namespace {

const char *const kModule = "velmora.kelvo.testscriptinitinfo.planhook";

kelvo::ModuleGlobals globals;

// A hook applies to testcases or to sections, spelt exactly so; anything
// else is logged and refused with InvalidOptionError.
nb::object check_type(nb::handle self, const char *, nb::handle type, nb::handle) {
    if (kelvo::interned("testcase").equal(type) || kelvo::interned("section").equal(type))
        return nb::object();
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

}  // namespace

// Module planhook: binds KelvoNode, InvalidOptionError and ParamChecker, and
// defines the class PlanHook (constructor, set_args; generic rendering of
// name, type and criteria).
NB_MODULE(planhook, m) {
    kelvo::bind_globals(m, globals, {"KelvoNode", "InvalidOptionError", "ParamChecker"});
    // The type is checked before it is set, by the constructor (and only then
    // are the later fields made) and by set_args (with the rest, before
    // anything is stored, so a refused type leaves the hook as it was).
    kelvo::define_element(m, {.name = "PlanHook",
                              .doc = "A harness handler declared for a whole test script.",
                              .rows = {{.name = "log", .make = &module_logger},
                                       kelvo::tag_row("tavhandler"),
                                       {.name = "name",
                                        .make = kelvo::empty_text(),
                                        .keyword = true,
                                        .arg = kelvo::copied(kelvo::builtin_kind("str")),
                                        .shown = true},
                                       {.name = "type",
                                        .make = kelvo::always(kelvo::interned("testcase")),
                                        .keyword = true,
                                        .arg = {.kinds = nb::borrow(kelvo::builtin_kind("str")),
                                                .check = &check_type,
                                                .apply = &kelvo::copy_to_field},
                                        .asked_after = "criteria",
                                        .shown = true},
                                       {.name = "criteria",
                                        .make = kelvo::empty_text(),
                                        .keyword = true,
                                        .arg = kelvo::copied(kelvo::builtin_kind("str")),
                                        .shown = true},
                                       {.name = "children", .lists_shown = true}},
                              .setter = kelvo::Setter::plain});
}
