// Ways to walk Python containers that stay sound while the walk runs Python
// code: every item in use is held, never borrowed from the container.
#pragma once

#include "kelvo/support.h"

#include <string>
#include <utility>
#include <vector>

namespace kelvo {

// A dict's entries in their order, each key and value held.
using HeldItems = NamedValues;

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

// Walks over a list or a dict whose loop body may run Python code: a text
// conversion, isinstance (a `__class__` property), a comparison, a hash, an
// attribute read, a log record, or an allocation that lets the collector run
// a finalizer. That code may change the container and free the item in hand,
// so these walks hold what they hand out until the next step, and read the
// container's size again at each step, as Python's own iterators do.

// The end of a held walk: its step tells when it is there.
struct WalkEnd {};

// A walk over a container, held while the walk lasts; `Step` hands out what
// it holds.
template <typename Step>
class HeldWalk {
public:
    explicit HeldWalk(nb::handle container) : container_(nb::borrow(container)) {}
    Step begin() const { return Step(container_); }
    WalkEnd end() const { return {}; }

private:
    nb::object container_;
};

// What the steps of the walks share: a step moves on by fetching what comes
// next, and the walk is at its end once a fetch found nothing.
template <typename Step>
class FetchingStep {
public:
    Step &operator++() {
        Step &step = static_cast<Step &>(*this);
        step.fetch();
        return step;
    }
    bool operator!=(WalkEnd) const { return static_cast<const Step &>(*this).found(); }
};

// The items of a list (or list subclass, read as a list), each held; a list
// that shrinks meanwhile ends the walk where it now ends.
class ListStep : public FetchingStep<ListStep> {
public:
    explicit ListStep(nb::handle list);
    nb::handle operator*() const { return item_; }

private:
    friend FetchingStep<ListStep>;
    void fetch();
    bool found() const { return item_.is_valid(); }
    nb::handle list_;
    Py_ssize_t next_ = 0;
    nb::object item_;
};
using ListWalk = HeldWalk<ListStep>;

// The entries of a dict (or dict subclass, read as a dict), key and value
// each held; a dict whose size changes meanwhile ends the walk with
// RuntimeError, as iterating a dict in Python does.
class EntryStep : public FetchingStep<EntryStep> {
public:
    explicit EntryStep(nb::handle dict);
    std::pair<nb::handle, nb::handle> operator*() const { return {key_, value_}; }

private:
    friend FetchingStep<EntryStep>;
    void fetch();
    bool found() const { return key_.is_valid(); }
    nb::handle dict_;
    Py_ssize_t position_ = 0, size_;
    nb::object key_, value_;
};
using DictWalk = HeldWalk<EntryStep>;

// Calls `visit(key, value)` for each entry of the mapping `mapping`, in its
// order, until a visit returns false. The entries are taken first, as a list
// of pairs of its own, and the walk holds each pair while it is visited:
// Python code that a visit runs (a text form, a comparison, a hash) may change
// the mapping, and then changes nothing of the walk.
template <typename Visit>
void for_each_entry(nb::handle mapping, Visit &&visit) {
    nb::object entries = nb::steal(PyMapping_Items(mapping.ptr()));
    if (!entries.is_valid()) throw nb::python_error();
    for (nb::handle entry : entries) {  // the generic iterator holds the entry it gives
        if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 2)
            throw nb::type_error("a mapping's items must be pairs");
        if (!visit(nb::handle(PyTuple_GET_ITEM(entry.ptr(), 0)),
                   nb::handle(PyTuple_GET_ITEM(entry.ptr(), 1))))
            return;
    }
}

// A native walk that Python code drives (an iterator whose state is native,
// such as a stack of frames in a vector) is not re-entrant: Python code that a
// step runs may ask the same walk for its next step, which would change the
// frames under the step in hand. Each step holds one of these while it runs:
// a step asked meanwhile is refused with ValueError, as a running generator
// refuses it.
class StepInProgress {
public:
    StepInProgress(bool &running, const char *walk) : running_(running) {
        if (running) throw nb::value_error((std::string(walk) + " already executing").c_str());
        running = true;
    }
    ~StepInProgress() { running_ = false; }
    StepInProgress(const StepInProgress &) = delete;
    StepInProgress &operator=(const StepInProgress &) = delete;

private:
    bool &running_;
};

// A copy of a request struct at every depth that checks read: each dict (or
// dict subclass) a new plain dict, each list (or list subclass) a new plain
// list, every other value the same object; a container met again (a cycle)
// is copied once. Taking the entries and items runs no Python code; hashing a
// key that is no text may, and only this copy, which no caller holds, is
// changed then. A check that reads nested values reads such a copy, and the
// change applies that same copy (see kelvo::Arg). No depth of nesting fails.
nb::object struct_copy(nb::handle value);

}  // namespace kelvo
