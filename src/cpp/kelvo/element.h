// Helpers for element classes: argument tables, the validating setter and
// constructors that create fields from keyword arguments with defaults.
#pragma once

#include "kelvo/support.h"

#include <functional>
#include <initializer_list>

namespace kelvo {

// A builtin kind by name ("str", "int", "float", "bool", "dict", "list").
nb::handle builtin_kind(const char *name);

// One row of an argument table: (name, mandatory, kinds[, valid_keys[, mand_keys]]).
// Pass a null handle for the optional entries that are absent.
nb::tuple row(const char *name, bool mandatory, nb::handle kinds,
              nb::handle valid_keys = nb::handle(), nb::handle mand_keys = nb::handle());
// A list of texts (options, keys).
nb::list texts(std::initializer_list<const char *> items);
// A list of kinds.
nb::list kinds(std::initializer_list<nb::handle> items);
// An argument table from its rows.
nb::list table(std::initializer_list<nb::tuple> rows);

// ParamChecker.validate(table, **kwargs): raises the first validation error.
void validate(nb::handle table, nb::handle kwargs);

// Copies every table name present among `kwargs` onto the field of that name,
// whatever its value.
void copy_present(nb::handle self, nb::handle table, nb::handle kwargs);

// The usual `set_args`: check everything first, then copy the present names.
void validated_set_args(nb::handle self, nb::handle table, nb::handle kwargs);

// A field that a constructor creates: from the keyword argument of the same
// name when present, else from `fallback()` (a fresh value per element).
struct Field {
    const char *name;
    std::function<nb::object()> fallback;
};
void init_fields(nb::handle self, const std::vector<Field> &fields, nb::handle kwargs);

// Fallbacks for Field.
inline std::function<nb::object()> empty_text() {
    return [] { return nb::object(nb::str("")); };
}
inline std::function<nb::object()> none_value() {
    return [] { return nb::none(); };
}

// The value of `kwargs[name]`, or a null object when absent.
nb::object kwarg(nb::handle kwargs, const char *name);

}  // namespace kelvo
