// FaultWatch: two report switches, whether alignment errors and traceback
// errors are reported.
#include "kelvo/element.h"

namespace nb = nanobind;
using kelvo::optional;

namespace {

// The module: InvalidOptionError is read from its namespace.
kelvo::ModuleGlobals globals;

const char *const kSwitches[] = {"alignment", "traceback"};
const std::vector<kelvo::Field> kFields = {{"alignment", kelvo::none_value()},
                                           {"traceback", kelvo::none_value()}};

// The constructor takes exactly true or false for a switch; anything else,
// none included, is an invalid option. Both are checked before any is stored.
void init_faultwatch(nb::handle self, kelvo::Named named) {
    nb::handle kwargs = named.dict;
    for (const char *name : kSwitches) {
        nb::object value = kelvo::kwarg(kwargs, name);
        if (value.is_valid() && !PyBool_Check(value.ptr()))
            kelvo::raise_error(globals("InvalidOptionError")());
    }
    kelvo::init_element(self, "faultwatch", kFields, kwargs);
}

}  // namespace

// Module faultwatch: the class FaultWatch (generic shape, constructor that
// checks for booleans, set_args checking both switches as booleans).
NB_MODULE(faultwatch, m) {
    globals.bind(m);
    m.attr("InvalidOptionError") =
        kelvo::import_attr("velmora.kelvo.exceptions.kelvo_faults", "InvalidOptionError");
    nb::handle boolean = kelvo::builtin_kind("bool");
    kelvo::with_constructor<&init_faultwatch>(
        kelvo::element_class({"FaultWatch", "velmora.kelvo.tsinitinfo.params.report.faultwatch",
                              "faultwatch", kFields, kelvo::Takes::keywords,
                              kelvo::table({optional("alignment", boolean),
                                            optional("traceback", boolean)})})
            .attr("__doc__", nb::str("Report switches: alignment and traceback errors."))
            .build(m));
}
