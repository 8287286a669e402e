// Empty field values that many elements share without any caller seeing it:
// a new element's field that may start shared holds a shared empty (a private
// marker that no API can change) instead of an empty list, mapping or
// sub-element of its own. A data descriptor of the class, one per such field,
// hands out a fresh own value at the first read; `__dict__`, `__getstate__`
// and so `vars()`, copy, pickle and xmlrpc marshalling see own values too.
// Native code that only reads peeks at the field without making it own.
#pragma once

#include "kelvo/support.h"

namespace kelvo {

// Creates the shared-empty and shared-field types, and the functions
// `shared_fields`, `start_shared` and `shared_field_names`, in the module `m`;
// the base module does it once for the process, before it builds KelvoNode.
void define_shared_values(nb::module_ &m);

// Adds to KelvoNode's namespace the `__dict__` and `__getstate__` that make
// every shared field the element's own before handing the fields out.
void add_own_state(ClassBuilder &node);

// The shared empty that stands for `value` (an empty list, a mapping, or an
// element built by its class's constructor), made once per value: keep it.
nb::object shared_empty(nb::handle value);
// The shared empty list and empty mapping.
nb::handle shared_empty_list();
nb::handle shared_empty_mapping();
// The shared empty of a new element of `element_class`, made without
// arguments, one per class.
nb::handle shared_default(nb::handle element_class);

// Declares the field `name` of the class being built as one that may start
// shared, with `empty` (a shared empty) as what it starts with.
ClassBuilder &share_field(ClassBuilder &builder, const char *name, nb::handle empty);

// Sets the field `name` of a new element to the shared empty that its class
// declared; a subclass that put its own attribute, slot or descriptor before
// that declaration gets a fresh own value instead.
void start_shared(nb::handle element, const char *name);
void start_shared(nb::handle element, nb::handle name);

// The value as native code reads it: a shared empty as the plain empty value
// it stands for (read-only: never change it), anything else as it is.
nb::handle peek(nb::handle value);

// True for a value that native fast paths may read through the dict API: an
// exact dict, as every mapping that starts shared reads when peeked at.
inline bool reads_as_dict(nb::handle value) { return PyDict_CheckExact(value.ptr()); }

// True for a class whose attribute read is Python's generic one: its instance
// fields may be read from the instance dict.
bool reads_fields_plainly(PyTypeObject *type);

// The element's field `name` as the element's own value, made so first when
// it holds a shared empty: every write to a field that may be shared goes
// through it.
nb::object owned(nb::handle element, const char *name);
nb::object owned(nb::handle element, nb::handle name);

}  // namespace kelvo
