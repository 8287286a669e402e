// ParamChecker: checks keyword arguments against a declared argument table
// and raises the first validation error that they break.
#include "kelvo/argtable.h"
#include "kelvo/held.h"

namespace nb = nanobind;

namespace {

// This module, whose globals hold the error classes that validate raises.
nb::handle scope;

// validate(args_def, restrict=False, /, **kwargs): the table and the switch
// are positional only, so every keyword argument is data to check. The
// keyword arguments come as one dict (see kelvo::named_values_function);
// `args` starts with the class.
void validate(nb::tuple args, nb::dict kwargs) {
    if (args.size() < 2 || args.size() > 3)
        throw nb::type_error(
            "validate() takes the argument table and an optional restrict flag "
            "as positional arguments");
    nb::handle args_def = args[1];
    bool restrict = args.size() == 3 && kelvo::truthy(args[2]);
    nb::list accepted;
    kelvo::check_table(args_def, kwargs, scope, &accepted);
    if (!restrict) return;
    for (auto [name, value] : kelvo::DictWalk(kwargs)) {
        int known = PySequence_Contains(accepted.ptr(), name.ptr());
        if (known < 0) throw nb::python_error();
        if (!known)
            kelvo::raise_error(nb::getattr(scope, "InvalidArgumentError")(name, accepted));
    }
}

}  // namespace

// Module paramchecker: the class ParamChecker with its class method validate.
KELVO_MODULE(paramchecker, m) {
    scope = m;
    nb::object errors = nb::module_::import_("velmora.kelvo.exceptions.support_faults");
    for (const char *name :
         {"MissingArgError", "TypeMismatchError", "DictInvalidKeyError", "StrInvalidOptionError",
          "DictMissingMandatoryKeyError", "InvalidArgumentError"})
        m.attr(name) = errors.attr(name);

    nb::object validate_fn = kelvo::named_values_function(
        "validate", nb::cpp_function(&validate, nb::name("validate")));
    kelvo::ClassBuilder("ParamChecker", "velmora.kelvo.utils.paramchecker",
                        nb::handle((PyObject *)&PyBaseObject_Type))
        .attr("validate", kelvo::import_attr("builtins", "classmethod")(validate_fn))
        .attr("__doc__", nb::str("Checks keyword arguments against an argument table."))
        .build(m);
}
