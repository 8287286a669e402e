// Implementation of the argument-table check declared in argtable.h.
#include "kelvo/argtable.h"

#include "kelvo/element.h"
#include "kelvo/held.h"

namespace kelvo {

namespace {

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
    static nb::handle m = interned("m"), one_text = interned("1");
    static nb::handle one = PyLong_FromLong(1);  // kept for the process
    return equals(flag, m) || equals(flag, one_text) || equals(flag, one);
}

// A list of kinds is walked as Python walks it: a `__class__` property that
// isinstance reads may change the list.
bool matches_kinds(nb::handle value, nb::handle kinds) {
    if (!PyList_Check(kinds.ptr())) return is_instance(value, kinds);
    for (nb::handle kind : ListWalk(kinds))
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

// Raises the error class `name` of `errors`, made from `args`.
template <typename... Args>
[[noreturn]] void raise_named(nb::handle errors, const char *name, Args &&...args) {
    raise_error(nb::getattr(errors, interned(name))(std::forward<Args>(args)...));
}

void check_mapping(const Row &row, nb::handle mapping, nb::handle errors) {
    if (!row.valid_keys.is_none())
        for (auto [key, value] : DictWalk(mapping))
            if (!contains(row.valid_keys, key))
                raise_named(errors, "DictInvalidKeyError", key, row.name, row.valid_keys);
    if (!row.mand_keys.is_none())
        for (nb::handle key : row.mand_keys)
            if (!has_key(mapping, key))
                raise_named(errors, "DictMissingMandatoryKeyError", key, row.name,
                            row.mand_keys);
}

void check_row(const Row &row, nb::handle values, nb::handle errors) {
    // One lookup: a name whose comparison answers differently each time
    // cannot be found by a first lookup and then missed by a second.
    nb::object value = dict_item(values, row.name);
    if (!value.is_valid()) {
        if (is_mandatory(row.flag)) raise_named(errors, "MissingArgError", row.name);
        return;
    }
    if (value.is_none() || accepts_anything(row.kinds)) return;
    if (!matches_kinds(value, row.kinds))
        raise_named(errors, "TypeMismatchError", row.kinds,
                    nb::handle((PyObject *)Py_TYPE(value.ptr())), row.name);
    if (PyDict_Check(value.ptr())) {
        check_mapping(row, value, errors);
    } else if (PyUnicode_Check(value.ptr()) && !row.valid_keys.is_none() &&
               !contains(row.valid_keys, value)) {
        raise_named(errors, "StrInvalidOptionError", value, row.name, row.valid_keys);
    }
}

}  // namespace

void check_table(nb::handle table, nb::handle values, nb::handle errors, nb::list *accepted) {
    for (nb::handle entry : table) {
        Row row = read_row(entry);
        if (accepted) accepted->append(row.name);
        check_row(row, values, errors);
    }
}

}  // namespace kelvo
