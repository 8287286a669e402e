// Implementation of the element-class helpers declared in element.h.
#include "kelvo/element.h"

namespace kelvo {

nb::handle builtin_kind(const char *name) {
    nb::object kind = import_attr("builtins", name);
    return kind.release();  // builtin types live for the whole process
}

nb::tuple row(const char *name, bool mandatory, nb::handle kinds, nb::handle valid_keys,
              nb::handle mand_keys) {
    nb::int_ flag(mandatory ? 1 : 0);
    if (mand_keys.is_valid())
        return nb::make_tuple(name, flag, kinds, valid_keys.is_valid() ? valid_keys : nb::none(),
                              mand_keys);
    if (valid_keys.is_valid()) return nb::make_tuple(name, flag, kinds, valid_keys);
    return nb::make_tuple(name, flag, kinds);
}

nb::list texts(std::initializer_list<const char *> items) {
    nb::list result;
    for (const char *item : items) result.append(item);
    return result;
}

nb::list kinds(std::initializer_list<nb::handle> items) {
    nb::list result;
    for (nb::handle item : items) result.append(item);
    return result;
}

nb::list table(std::initializer_list<nb::tuple> rows) {
    nb::list result;
    for (const nb::tuple &r : rows) result.append(r);
    return result;
}

void validate(nb::handle table, nb::handle kwargs) {
    static nb::object checker =
        nb::borrow(import_attr("velmora.kelvo.utils.paramchecker", "ParamChecker").release());
    nb::object validate_fn = checker.attr("validate");
    PyObject *args = PyTuple_Pack(1, table.ptr());
    if (!args) throw nb::python_error();
    nb::object call_args = nb::steal(args);
    PyObject *result = PyObject_Call(validate_fn.ptr(), args, kwargs.ptr());
    if (!result) throw nb::python_error();
    Py_DECREF(result);
}

nb::object kwarg(nb::handle kwargs, const char *name) {
    PyObject *value = PyDict_GetItemString(kwargs.ptr(), name);
    return value ? nb::borrow(value) : nb::object();
}

void copy_present(nb::handle self, nb::handle table, nb::handle kwargs) {
    for (nb::handle r : table) {
        nb::handle name = nb::borrow<nb::tuple>(r)[0];
        PyObject *value = PyDict_GetItem(kwargs.ptr(), name.ptr());
        if (value) nb::setattr(self, name, value);
    }
}

void validated_set_args(nb::handle self, nb::handle table, nb::handle kwargs) {
    validate(table, kwargs);
    copy_present(self, table, kwargs);
}

void init_fields(nb::handle self, const std::vector<Field> &fields, nb::handle kwargs) {
    for (const Field &field : fields) {
        nb::object value = kwarg(kwargs, field.name);
        nb::setattr(self, field.name, value.is_valid() ? value : field.fallback());
    }
}

}  // namespace kelvo
