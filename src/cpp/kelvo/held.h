// Ways to walk Python containers that stay sound while the walk runs Python
// code: every item in use is held, never borrowed from the container.
#pragma once

#include "kelvo/support.h"

#include <utility>
#include <vector>

namespace kelvo {

// A dict's entries in their order, each key and value held.
using HeldItems = std::vector<std::pair<nb::object, nb::object>>;

// Fills `items` with the entries of the dict `dict`. Taking them runs no
// Python code; what is done with them afterwards (a text conversion, a hash,
// a comparison, an allocation that lets the collector run) may change or
// empty the dict, never what `items` holds.
inline void hold_items(nb::handle dict, HeldItems &items) {
    items.clear();
    items.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict.ptr())));
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict.ptr(), &pos, &key, &value))
        items.emplace_back(nb::borrow(key), nb::borrow(value));
}

inline HeldItems held_items(nb::handle dict) {
    HeldItems items;
    hold_items(dict, items);
    return items;
}

// Python's own iteration of `iterable`, each item held until the next: a
// list's iterator reads the list's size at every step. nanobind's iteration
// of an nb::list or nb::dict hands out borrowed items (and fixes a list's
// end when it starts), so a loop that runs Python code walks this instead.
inline nb::iterator held_iteration(nb::handle iterable) { return nb::iter(iterable); }

}  // namespace kelvo
