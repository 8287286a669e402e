// The six validation errors that the argument checker raises; each builds
// its complete message when it is made.
#include "kelvo/support.h"

#include <functional>

namespace nb = nanobind;
using kelvo::Param;

namespace {

const char *const kModule = "velmora.kelvo.exceptions.support_faults";

// The members of a list of texts joined by ", "; none joins to "".
nb::str joined(nb::handle items) {
    if (items.is_none()) return nb::str("");
    return nb::str(nb::str(", ").attr("join")(items));
}

nb::str text(nb::handle value) { return nb::str(value); }

using MessageBuilder = std::function<nb::str(const std::vector<nb::object> &)>;

struct ErrorClass {
    const char *name;
    std::vector<Param> params;
    MessageBuilder message;
};

std::vector<ErrorClass> error_classes() {
    nb::str empty("");
    nb::object none = nb::none();
    return {
        {"MissingArgError",
         {{"arg", empty}},
         [](auto &a) {
             return nb::str(nb::str("Argument ") + text(a[0]) + nb::str(" not provided"));
         }},
        {"TypeMismatchError",
         {{"expecting", empty}, {"got", empty}, {"var_name", empty}},
         [](auto &a) {
             return nb::str(nb::str("Expecting ") + text(a[0]) + nb::str(", Got ") + text(a[1]) +
                            nb::str(", for ") + text(a[2]));
         }},
        {"DictInvalidKeyError",
         {{"k", empty}, {"dict_name", empty}, {"valid_keys", none}},
         [](auto &a) {
             return nb::str(nb::str("The provided key '") + text(a[0]) +
                            nb::str("' is not valid.\nDictionary '") + text(a[1]) +
                            nb::str("' can only accept ") + joined(a[2]));
         }},
        {"StrInvalidOptionError",
         {{"k", empty}, {"str_name", empty}, {"valid_keys", none}},
         [](auto &a) {
             return nb::str(nb::str("The provided value '") + text(a[0]) +
                            nb::str("' is not valid.\nThe value of string '") + text(a[1]) +
                            nb::str("' should be in {") + joined(a[2]) + nb::str("}"));
         }},
        {"DictMissingMandatoryKeyError",
         {{"k", empty}, {"dict_name", empty}, {"mand_keys", none}},
         [](auto &a) {
             return nb::str(nb::str("Keys ") + joined(a[2]) +
                            nb::str(" are mandatory for dictionary ") + text(a[1]) +
                            nb::str(".\nKey ") + text(a[0]) + nb::str(" was not provided."));
         }},
        {"InvalidArgumentError",
         {{"arg_name", nb::object()}, {"accepted_args", nb::object()}},
         [](auto &a) {
             return nb::str(nb::str("API accepts only the following arguments: [") + joined(a[1]) +
                            nb::str("].\nArgument '") + text(a[0]) + nb::str("' is invalid."));
         }},
    };
}

// Defines one error class: its constructor keeps the call's positional
// arguments (the exception base does) and sets `message`.
void define_error(nb::module_ &m, const ErrorClass &spec) {
    auto init = [spec](nb::handle self, nb::args args, nb::kwargs kwargs) {
        std::vector<nb::object> values =
            kelvo::bind_arguments(spec.name, spec.params, args, kwargs);
        kelvo::set_field(self, "message", spec.message(values));
    };
    auto str = [](nb::handle self) {
        return nb::str(kelvo::printable_form(self) + nb::str(": ") +
                       nb::str(nb::getattr(self, "message")));
    };
    kelvo::ClassBuilder(spec.name, kModule, nb::handle(PyExc_Exception))
        .method("__init__", init)
        .method("__str__", str)
        .build(m);
}

}  // namespace

// Module support_faults: MissingArgError, TypeMismatchError,
// DictInvalidKeyError, StrInvalidOptionError, DictMissingMandatoryKeyError,
// InvalidArgumentError.
NB_MODULE(support_faults, m) {
    for (const ErrorClass &spec : error_classes()) define_error(m, spec);
}
