// Read-only values that many elements hold at once until one of them is read
// from Python or written: an element starts with a shared empty list, mapping
// or sub-element, and its attribute read (ElementBase, the native base of
// KelvoNode) swaps such a field for a copy of its own before handing it out.
// So a job of many contexts that record little holds one of each instead of
// one per context, while every caller sees each element's own values. Native
// code that only reads peeks at the fields without making copies.
#pragma once

#include "kelvo/support.h"

namespace kelvo {

// Creates the shared value classes (SharedType, their metaclass; SharedList,
// SharedMapping), ElementBase and the functions `shared`, `owned` and
// `is_shared` in the module `m`; the base module does it once for the process,
// before it builds KelvoNode on ElementBase.
void define_shared_values(nb::module_ &m);

// A read-only value to be shared in place of `value`: a list or a dict as a
// SharedList or SharedMapping holding the same items, an element as a copy
// whose fields are read-only the same way and that refuses every change.
// Any change of a shared value raises TypeError and leaves it as it was.
nb::object shared(nb::handle value);

// The one shared empty list and the one shared empty mapping.
nb::handle shared_empty_list();
nb::handle shared_empty_mapping();

// The shared copy of a new element of `element_class` (made without
// arguments), one per class.
nb::object shared_default(nb::handle element_class);

// True for a value that `shared` made.
bool is_shared(nb::handle value);

// True for a dict that reads as a plain dict does: an exact dict or a shared
// mapping (which changes nothing of dict's reading), so that fast paths may
// read it through the dict API.
bool reads_as_dict(nb::handle value);

// True for a class whose attribute read is Python's generic one, or that of
// ElementBase, which differs only in giving out own copies of shared values:
// its instance fields may be read from the instance dict.
bool reads_fields_plainly(PyTypeObject *type);

// The element's field `name`, first replaced by a mutable copy of its own
// when it holds a shared value: every write to a field that may be shared goes
// through it. The copy keeps the field's place among the element's fields.
nb::object owned(nb::handle element, const char *name);
nb::object owned(nb::handle element, nb::handle name);

}  // namespace kelvo
