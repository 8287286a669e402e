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

// The copies made so far, by the container copied; the originals are held so
// that no address is reused while the copy is made.
class StructCopier {
public:
    nb::object copy(nb::handle value) {
        bool is_dict = PyDict_Check(value.ptr()), is_list = PyList_Check(value.ptr());
        if (!is_dict && !is_list) return nb::borrow(value);
        if (auto made = made_.find(value.ptr()); made != made_.end()) return made->second;
        if (Py_EnterRecursiveCall(" while copying a request struct")) throw nb::python_error();
        struct Leave {
            ~Leave() { Py_LeaveRecursiveCall(); }
        } leave;
        return is_dict ? copy_dict(value) : copy_list(value);
    }

private:
    nb::object remember(nb::handle original, nb::object made) {
        originals_.push_back(nb::borrow(original));
        made_.emplace(original.ptr(), made);
        return made;
    }

    nb::object copy_dict(nb::handle original) {
        HeldItems items = held_items(original);
        nb::object made = remember(original, nb::dict());
        for (auto &[key, item] : items)
            if (PyDict_SetItem(made.ptr(), key.ptr(), copy(item).ptr()) < 0)
                throw nb::python_error();
        return made;
    }

    nb::object copy_list(nb::handle original) {
        nb::object items = nb::steal(PyList_GetSlice(original.ptr(), 0, PY_SSIZE_T_MAX));
        if (!items.is_valid()) throw nb::python_error();
        nb::object made = remember(original, nb::list());
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
            if (PyList_Append(made.ptr(), copy(item).ptr()) < 0) throw nb::python_error();
        }
        return made;
    }

    std::unordered_map<PyObject *, nb::object> made_;
    std::vector<nb::object> originals_;
};

}  // namespace

nb::object struct_copy(nb::handle value) { return StructCopier().copy(value); }

}  // namespace kelvo
