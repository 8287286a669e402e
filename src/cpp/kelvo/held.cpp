// The held walks over lists and dicts (see held.h).
#include "kelvo/held.h"

#include <stdexcept>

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

}  // namespace kelvo
