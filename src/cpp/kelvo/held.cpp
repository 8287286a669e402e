// The held walks over lists and dicts (see held.h).
#include "kelvo/held.h"

#include <stdexcept>
#include <unordered_map>

namespace kelvo {

ListStep::ListStep(nb::handle list) : list_(list) {
    if (!PyList_Check(list.ptr())) throw std::logic_error("a list walk takes a list only");
    fetch();
}

void ListStep::fetch() {
    if (next_ < PyList_GET_SIZE(list_.ptr()))
        item_ = nb::borrow(PyList_GET_ITEM(list_.ptr(), next_++));
    else
        item_.reset();
}

EntryStep::EntryStep(nb::handle dict) : dict_(dict) {
    if (!PyDict_Check(dict.ptr())) throw std::logic_error("an entry walk takes a dict only");
    size_ = PyDict_GET_SIZE(dict.ptr());
    fetch();
}

void EntryStep::fetch() {
    if (PyDict_GET_SIZE(dict_.ptr()) != size_) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        throw nb::python_error();
    }
    PyObject *key, *value;
    if (PyDict_Next(dict_.ptr(), &position_, &key, &value)) {
        key_ = nb::borrow(key);
        value_ = nb::borrow(value);
    } else {
        key_.reset();
        value_.reset();
    }
}

namespace {

// Copies without recursion, so that no depth of nesting fails: each container
// met is given its new empty copy at once and filled when its turn comes.
// The originals are held, so that no address in `made_` is reused meanwhile.
class StructCopier {
public:
    nb::object copy(nb::handle value) {
        nb::object root = copy_of(value);
        while (!unfilled_.empty()) {
            auto [original, made] = std::move(unfilled_.back());
            unfilled_.pop_back();
            if (PyDict_Check(made.ptr()))
                fill_dict(original, made);
            else
                fill_list(original, made);
        }
        return root;
    }

private:
    // The copy of `value`: itself unless it is a dict or a list.
    nb::object copy_of(nb::handle value) {
        bool is_dict = PyDict_Check(value.ptr());
        if (!is_dict && !PyList_Check(value.ptr())) return nb::borrow(value);
        if (auto made = made_.find(value.ptr()); made != made_.end()) return made->second;
        nb::object made = is_dict ? nb::object(nb::dict()) : nb::object(nb::list());
        made_.emplace(value.ptr(), made);
        originals_.push_back(nb::borrow(value));
        unfilled_.emplace_back(nb::borrow(value), made);
        return made;
    }

    void fill_dict(nb::handle original, nb::handle made) {
        for (auto &[key, item] : held_items(original))
            if (PyDict_SetItem(made.ptr(), key.ptr(), copy_of(item).ptr()) < 0)
                throw nb::python_error();
    }

    void fill_list(nb::handle original, nb::handle made) {
        nb::object items = nb::steal(PyList_GetSlice(original.ptr(), 0, PY_SSIZE_T_MAX));
        if (!items.is_valid()) throw nb::python_error();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
            if (PyList_Append(made.ptr(), copy_of(item).ptr()) < 0) throw nb::python_error();
        }
    }

    std::unordered_map<PyObject *, nb::object> made_;
    std::vector<nb::object> originals_;
    std::vector<std::pair<nb::object, nb::object>> unfilled_;  // (original, its copy)
};

}  // namespace

namespace {

bool is_container(PyObject *value) { return PyDict_Check(value) || PyList_Check(value); }

// A flat struct (no dict or list inside), which one plain copy copies whole:
// most are, and they need no table of copies made.
bool is_flat(nb::handle value) {
    PyObject *key, *item;
    Py_ssize_t pos = 0;
    while (PyDict_Next(value.ptr(), &pos, &key, &item))
        if (is_container(item)) return false;
    return true;
}

}  // namespace

nb::object struct_copy(nb::handle value) {
    if (PyDict_CheckExact(value.ptr()) && is_flat(value)) {
        PyObject *flat = PyDict_Copy(value.ptr());
        if (!flat) throw nb::python_error();
        return nb::steal(flat);
    }
    return is_container(value.ptr()) ? StructCopier().copy(value) : nb::borrow(value);
}

}  // namespace kelvo
