// The job's table of shared texts: each short text of the job's requests kept
// once while anything else holds it.
#include "wire/shared_texts.h"

#include <algorithm>

namespace tavdriver {

nb::object SharedTexts::share(nb::handle text) {
    // A subclass may compare in its own way.
    if (!PyUnicode_CheckExact(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) > kMaxLength)
        return nb::borrow(text);
    PyObject *found = PyDict_SetDefault(kept_.ptr(), text.ptr(), text.ptr());
    if (!found) throw nb::python_error();
    return nb::borrow(found);
}

void SharedTexts::settle() {
    if (PyDict_GET_SIZE(kept_.ptr()) > prune_at_) prune();
}

void SharedTexts::prune() {
    // A text that only the table holds is held twice, as key and as value.
    // The others move to a new table: a dict keeps its room after deletions,
    // and the room that a burst of names took would stay.
    nb::dict held;
    PyObject *key, *value;
    for (Py_ssize_t position = 0; PyDict_Next(kept_.ptr(), &position, &key, &value);)
        if (Py_REFCNT(key) > 2 && PyDict_SetItem(held.ptr(), key, value) < 0)
            throw nb::python_error();
    kept_ = std::move(held);
    prune_at_ = std::max(kFirstPrune, 2 * PyDict_GET_SIZE(kept_.ptr()));
}

namespace {
// The name of the capsules that own a table: any other capsule holds none.
constexpr const char *kCapsuleName = "velmora.kelvo.shared_texts";
}  // namespace

nb::object new_shared_texts() {
    return nb::capsule(new SharedTexts, kCapsuleName, [](void *texts) noexcept {
        delete static_cast<SharedTexts *>(texts);
    });
}

HeldSharedTexts shared_texts(nb::handle driver) {
    nb::object held = nb::getattr(driver, "_shared_texts", nb::none());
    if (!PyCapsule_IsValid(held.ptr(), kCapsuleName)) return {};
    auto *table = static_cast<SharedTexts *>(PyCapsule_GetPointer(held.ptr(), kCapsuleName));
    return {std::move(held), table};
}

}  // namespace tavdriver
