// Implementation of the shared helpers declared in support.h.
#include "kelvo/support.h"

namespace kelvo {

nb::object import_attr(const char *module, const char *attr) {
    return nb::module_::import_(module).attr(attr);
}

ClassBuilder::ClassBuilder(const char *name, const char *module, nb::tuple bases)
    : name_(name), bases_(std::move(bases)) {
    namespace_["__module__"] = module;
    namespace_["__qualname__"] = name;
}

nb::object ClassBuilder::build(nb::module_ &scope) {
    nb::object cls = import_attr("builtins", "type")(name_, bases_, namespace_);
    scope.attr(name_) = cls;
    return cls;
}

nb::str printable_form(nb::handle value) {
    return nb::repr(value);
}

nb::str bare_type_name(nb::handle obj) {
    return nb::steal<nb::str>(PyType_GetName(Py_TYPE(obj.ptr())));
}

}  // namespace kelvo
