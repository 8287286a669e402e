// ParamChecker: checks keyword arguments against a declared argument table
// and raises the first validation error that they break.
#include "kelvo/element.h"
#include "kelvo/held.h"
#include "kelvo/support.h"

namespace nb = nanobind;

namespace {

kelvo::ModuleGlobals globals;

nb::object error_class(const char *name) { return globals(name); }

// A yes-or-no answer of the C API: 1 yes, 0 no, -1 the error Python has set.
bool yes(int answer) {
    if (answer < 0) throw nb::python_error();
    return answer == 1;
}

bool equals(nb::handle a, nb::handle b) {
    return yes(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ));
}

bool contains(nb::handle container, nb::handle value) {
    return yes(PySequence_Contains(container.ptr(), value.ptr()));
}

// `key in mapping` for a dict; an unhashable key fails with its own error.
bool has_key(nb::handle mapping, nb::handle key) {
    return yes(PyDict_Contains(mapping.ptr(), key.ptr()));
}

bool is_instance(nb::handle value, nb::handle kind) {
    return yes(PyObject_IsInstance(value.ptr(), kind.ptr()));
}

// A row is mandatory when its flag equals "m", "1" or 1.
bool is_mandatory(nb::handle flag) {
    // The flags that tables hold, answered without a comparison call.
    if (PyLong_CheckExact(flag.ptr())) {
        int overflow = 0;
        return PyLong_AsLongAndOverflow(flag.ptr(), &overflow) == 1 && !overflow;
    }
    if (PyUnicode_CheckExact(flag.ptr()))
        return PyUnicode_CompareWithASCIIString(flag.ptr(), "m") == 0 ||
               PyUnicode_CompareWithASCIIString(flag.ptr(), "1") == 0;
    static nb::handle m = kelvo::interned("m"), one_text = kelvo::interned("1");
    static nb::handle one = PyLong_FromLong(1);  // kept for the process
    return equals(flag, m) || equals(flag, one_text) || equals(flag, one);
}

// A list of kinds is walked as Python walks it: a `__class__` property that
// isinstance reads may change the list.
bool matches_kinds(nb::handle value, nb::handle kinds) {
    if (!PyList_Check(kinds.ptr())) return is_instance(value, kinds);
    for (nb::handle kind : kelvo::ListWalk(kinds))
        if (is_instance(value, kind)) return true;
    return false;
}

struct Row {
    nb::object name, flag, kinds, valid_keys, mand_keys;
};

Row read_row(nb::handle row) {
    size_t n = nb::len(row);
    nb::object none = nb::none();
    return {row[0], row[1], row[2], n > 3 ? nb::object(row[3]) : none,
            n > 4 ? nb::object(row[4]) : none};
}

void check_mapping(const Row &row, nb::handle mapping) {
    if (!row.valid_keys.is_none())
        for (auto [key, value] : kelvo::DictWalk(mapping))
            if (!contains(row.valid_keys, key))
                kelvo::raise_error(
                    error_class("DictInvalidKeyError")(key, row.name, row.valid_keys));
    if (!row.mand_keys.is_none())
        for (nb::handle key : row.mand_keys)
            if (!has_key(mapping, key))
                kelvo::raise_error(
                    error_class("DictMissingMandatoryKeyError")(key, row.name, row.mand_keys));
}

void check_row(const Row &row, nb::handle kwargs) {
    // One lookup: a name whose comparison answers differently each time
    // cannot be found by a first lookup and then missed by a second.
    nb::object value = kelvo::dict_item(kwargs, row.name);
    if (!value.is_valid()) {
        if (is_mandatory(row.flag)) kelvo::raise_error(error_class("MissingArgError")(row.name));
        return;
    }
    if (value.is_none() || kelvo::accepts_anything(row.kinds)) return;
    if (!matches_kinds(value, row.kinds))
        kelvo::raise_error(error_class("TypeMismatchError")(
            row.kinds, nb::handle((PyObject *)Py_TYPE(value.ptr())), row.name));
    if (PyDict_Check(value.ptr())) {
        check_mapping(row, value);
    } else if (PyUnicode_Check(value.ptr()) && !row.valid_keys.is_none() &&
               !contains(row.valid_keys, value)) {
        kelvo::raise_error(error_class("StrInvalidOptionError")(value, row.name, row.valid_keys));
    }
}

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
    for (nb::handle entry : args_def) {
        Row row = read_row(entry);
        accepted.append(row.name);
        check_row(row, kwargs);
    }
    if (!restrict) return;
    for (auto [name, value] : kelvo::DictWalk(kwargs))
        if (!contains(accepted, name))
            kelvo::raise_error(error_class("InvalidArgumentError")(name, accepted));
}

}  // namespace

// Module paramchecker: the class ParamChecker with its class method validate.
KELVO_MODULE(paramchecker, m) {
    globals.bind(m);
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
