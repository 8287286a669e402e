// Implementation of the shared helpers declared in support.h.
#include "kelvo/support.h"

#include <stdexcept>
#include <unordered_map>
#include <string>

namespace kelvo {

nb::object import_attr(const char *module, const char *attr) {
    return nb::module_::import_(module).attr(attr);
}

void ModuleGlobals::bind(nb::module_ &scope) {
    // Never released: the module lives as long as anything that reads it.
    scope_ = nb::handle(scope).inc_ref();
}

nb::object ModuleGlobals::operator()(const char *name) const {
    if (!scope_.is_valid())
        throw std::logic_error("module globals read before the module bound them");
    return nb::getattr(scope_, interned(name));
}

nb::handle interned(const char *name) {
    // Keyed by the literal's address: a literal's text never changes.
    static std::unordered_map<const char *, PyObject *> made;
    auto found = made.find(name);
    if (found != made.end()) return found->second;
    PyObject *text = PyUnicode_InternFromString(name);  // kept for the process
    if (!text) throw nb::python_error();
    made.emplace(name, text);
    return text;
}

nb::handle own_function(const char *module, const char *name) {
    nb::object function = import_attr(module, name);
    bool genuine = nb::str(module).equal(nb::getattr(function, "__module__", nb::none())) &&
                   nb::str(name).equal(nb::getattr(function, "__qualname__", nb::none()));
    return genuine ? function.release() : nb::handle();
}

ClassBuilder::ClassBuilder(const char *name, const char *module, nb::tuple bases)
    : name_(name), bases_(std::move(bases)) {
    namespace_["__module__"] = module;
    namespace_["__qualname__"] = name;
}

nb::object ClassBuilder::make() const {
    return import_attr("builtins", "type")(name_, bases_, namespace_);
}

nb::object ClassBuilder::build(nb::module_ &scope) {
    nb::object cls = make();
    scope.attr(name_) = cls;
    return cls;
}

void raise_error(nb::handle error) {
    PyErr_SetObject((PyObject *)Py_TYPE(error.ptr()), error.ptr());
    throw nb::python_error();
}

bool has_field(nb::handle obj, const char *name) {
    PyObject *value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) {
        Py_DECREF(value);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return false;
}

nb::object dict_item(nb::handle mapping, nb::handle key) {
#if PY_VERSION_HEX >= 0x030D0000
    // Tells absence from failure without asking for the thread's error.
    PyObject *value;
    if (PyDict_GetItemRef(mapping.ptr(), key.ptr(), &value) < 0) throw nb::python_error();
    return nb::steal(value);
#else
    PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!value && PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(value);
#endif
}

nb::str printable_form(nb::handle value) { return nb::repr(value); }

nb::str bare_type_name(nb::handle obj) {
    return nb::steal<nb::str>(PyType_GetName(Py_TYPE(obj.ptr())));
}

std::vector<nb::object> bind_arguments(const char *owner, const std::vector<Param> &params,
                                       nb::args args, nb::kwargs kwargs) {
    if (args.size() > params.size())
        throw nb::type_error((std::string(owner) + "() takes at most " +
                              std::to_string(params.size()) + " arguments (" +
                              std::to_string(args.size()) + " given)")
                                 .c_str());
    std::vector<nb::object> values(params.size());
    for (size_t i = 0; i < args.size(); ++i) values[i] = nb::borrow(args[i]);
    for (auto [key, value] : kwargs) {
        size_t i = 0;
        while (i < params.size() && !nb::str(params[i].name).equal(key)) ++i;
        if (i == params.size())
            throw nb::type_error((std::string(owner) + "() got an unexpected keyword argument '" +
                                  nb::cast<std::string>(nb::str(key)) + "'")
                                     .c_str());
        if (values[i].is_valid())
            throw nb::type_error((std::string(owner) + "() got multiple values for argument '" +
                                  params[i].name + "'")
                                     .c_str());
        values[i] = nb::borrow(value);
    }
    for (size_t i = 0; i < params.size(); ++i) {
        if (values[i].is_valid()) continue;
        if (!params[i].fallback.is_valid())
            throw nb::type_error(
                (std::string(owner) + "() missing required argument '" + params[i].name + "'")
                    .c_str());
        values[i] = params[i].fallback;
    }
    return values;
}

}  // namespace kelvo
