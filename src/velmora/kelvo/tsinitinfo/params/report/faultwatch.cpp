// FaultWatch: two report switches, whether alignment errors and traceback
// errors are reported.
#include "kelvo/element.h"

namespace nb = nanobind;
using kelvo::copied_field, kelvo::keyword, kelvo::none_value;

namespace {

// The module: InvalidOptionError is read from its namespace.
kelvo::ModuleGlobals globals;

// The constructor takes exactly true or false for a switch; anything else,
// none included, is an invalid option. Both are checked before any is stored.
void construct(const kelvo::Members &members, nb::handle self, const kelvo::Given &given) {
    for (const kelvo::Member &row : members.rows()) {
        nb::object value = row.keyword ? kelvo::kwarg(given.named.dict, row.name) : nb::object();
        if (value.is_valid() && !PyBool_Check(value.ptr()))
            kelvo::raise_error(globals("InvalidOptionError")());
    }
    members.start(self, given);
}

}  // namespace

// Module faultwatch: the class FaultWatch (generic shape, constructor that
// checks for booleans, set_args checking both switches as booleans).
KELVO_MODULE(faultwatch, m) {
    kelvo::bind_globals(m, globals, {"InvalidOptionError"});
    nb::handle boolean = kelvo::builtin_kind("bool");
    kelvo::define_element(m, {.name = "FaultWatch",
                              .doc = "Report switches: alignment and traceback errors.",
                              .rows = {kelvo::tag_row("faultwatch"),
                                       keyword(copied_field("alignment", none_value(), boolean)),
                                       keyword(copied_field("traceback", none_value(), boolean))},
                              .construct = &construct});
}
