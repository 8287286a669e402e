// Helpers for element classes: argument tables, the validating setter,
// native constructors, constructors that create fields from keyword
// arguments with defaults, a definer for classes of that common shape, and
// leaf renderings.
#pragma once

#include "kelvo/render.h"
#include "kelvo/support.h"

#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <type_traits>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kelvo {

// A builtin kind by name ("str", "int", "float", "bool", "dict", "list").
nb::handle builtin_kind(const char *name);

// One row of an argument table: (name, mandatory, kinds[, valid_keys[, mand_keys]]).
// Pass a null handle for the optional entries that are absent.
nb::tuple row(const char *name, bool mandatory, nb::handle kinds,
              nb::handle valid_keys = nb::handle(), nb::handle mand_keys = nb::handle());
// The rows of a name that must be given and of one that may be, by name.
inline nb::tuple required(const char *name, nb::handle kinds, nb::handle valid_keys = nb::handle(),
                          nb::handle mand_keys = nb::handle()) {
    return row(name, true, kinds, valid_keys, mand_keys);
}
inline nb::tuple optional(const char *name, nb::handle kinds, nb::handle valid_keys = nb::handle(),
                          nb::handle mand_keys = nb::handle()) {
    return row(name, false, kinds, valid_keys, mand_keys);
}
// A new list of texts (options, keys), each the interned text of its literal.
nb::list texts(std::initializer_list<const char *> items);
// A list of kinds.
nb::list kinds(std::initializer_list<nb::handle> items);
// An argument table from its rows.
nb::list table(std::initializer_list<nb::tuple> rows);

// The ParamChecker class, imported on first use; modules whose elements
// validate call it at load so that the checker loads with them.
nb::handle param_checker();

// ParamChecker.validate(table, **kwargs): raises the first validation error.
// Nothing given (`kwargs` null or empty) against a table without a mandatory
// row passes without asking the checker.
void validate(nb::handle table, nb::handle kwargs);

// Copies every table name present among `kwargs` (null: none) onto the field
// of that name, whatever its value.
void copy_present(nb::handle self, nb::handle table, nb::handle kwargs);

// Copies each of `names` present among `kwargs` onto the field of that name.
void copy_present(nb::handle self, std::initializer_list<const char *> names, nb::handle kwargs);

// Like copy_present over a table, but the table names listed in `in_attrs`
// go into the element's `attrs` mapping instead of onto fields.
void copy_present(nb::handle self, nb::handle table, nb::handle kwargs,
                  const std::vector<const char *> &in_attrs);

// The usual `set_args`: check everything first, then copy the present names.
void validated_set_args(nb::handle self, nb::handle table, nb::handle kwargs);
// The same for an element that keeps the names `in_attrs` in `attrs`.
void validated_set_args(nb::handle self, nb::handle table, nb::handle kwargs,
                        const std::vector<const char *> &in_attrs);

// Starts the element through its own `start` unless it is started already.
void start_unless_started(nb::handle self);

// ---- Native constructors ----------------------------------------------------
// A class's `__init__` as a method descriptor of the class (as a native
// type's own methods are): CPython calls it with the new instance and the
// call's values as they came, making no bound method, argument tuple or dict
// of named values on the way. It binds the values as Python binds a plain
// function's: at most two parameters (`Param`, a null fallback: required),
// and, when the body takes them, any other named values, which reach it as a
// dict of its own. A call that does not fit fails with the TypeError that
// Python gives ("__init__() got an unexpected keyword argument 'x'").
//
// The body is `void(nb::handle self, nb::handle value..., Named named)`: one
// handle per parameter, then `Named` when it takes other named values.

// The other named values of a constructor call: a dict of its own, or a null
// handle when none were given.
struct Named {
    nb::handle dict;
};

// A constructor's values, bound to its parameters.
struct Given {
    nb::handle values[2];
    Named named;
};

struct Constructor {
    std::vector<Param> params;
    bool takes_named;
    void (*body)(const void *data, nb::handle self, const Given &given);
    const void *data;  // kept for the process, as the class is
};

// Makes `constructor` the `__init__` of the built class `cls`; returns `cls`.
nb::object with_constructor(nb::object cls, Constructor constructor);

// Calls `body` with the instance, the parameters' values and, when it takes
// them, the other named values.
template <auto body, bool named, size_t... I>
void call_body(const void *, nb::handle self, const Given &given, std::index_sequence<I...>) {
    if constexpr (named)
        body(self, given.values[I]..., given.named);
    else
        body(self, given.values[I]...);
}

// The native constructor of `body` with these parameters (see above).
template <auto body>
nb::object with_constructor(nb::object cls, std::vector<Param> params = {}) {
    using Parameters = typename parameters_of<decltype(body)>::type;
    constexpr size_t count = std::tuple_size_v<Parameters>;
    constexpr bool named =
        count > 1 && std::is_same_v<std::tuple_element_t<count - 1, Parameters>, Named>;
    constexpr size_t values = count - 1 - named;
    static_assert(values <= 2, "a constructor takes at most two parameters");
    if (params.size() != values)
        throw std::logic_error("a constructor body takes one value per parameter");
    return with_constructor(std::move(cls), {std::move(params), named,
                                             [](const void *data, nb::handle self, const Given &given) {
                                                 call_body<body, named>(
                                                     data, self, given,
                                                     std::make_index_sequence<values>());
                                             },
                                             nullptr});
}

// How a constructor makes a field's value: an immutable value that every new
// element holds as it is, or `made()` anew for each element (a value that can
// change is never shared between elements).
class Make {
public:
    Make() = default;
    template <typename F, typename = std::enable_if_t<std::is_invocable_r_v<nb::object, F>>>
    Make(F made) : made_(std::move(made)) {}
    // Always `value` (an immutable one).
    static Make value(nb::handle value) {
        Make make;
        make.value_ = nb::borrow(value);
        return make;
    }
    explicit operator bool() const { return value_.is_valid() || bool(made_); }
    nb::object operator()() const { return value_.is_valid() ? value_ : made_(); }

private:
    nb::object value_;
    std::function<nb::object()> made_;
};

// A field that a constructor creates: from the keyword argument of the same
// name when present (and `from_kwargs`), else by `fallback`.
struct Field {
    Field(const char *name, Make fallback, bool from_kwargs = true)
        : name(name), key(interned(name)), fallback(std::move(fallback)), from_kwargs(from_kwargs) {}
    const char *name;
    nb::handle key;  // the name's interned text
    Make fallback;
    bool from_kwargs;
};
// A field made by `make` for every new element, never from keyword arguments.
Field made_by(const char *name, Make make);
// A field that every new element starts with `value` (an immutable one).
Field fixed(const char *name, nb::handle value);

// The fields that a class's constructor sets, in their order, each declared
// once with how it is made. Made at module load and kept for the process (see
// `kept_rows`).
using FieldRows = std::vector<Field>;
const FieldRows &kept_rows(FieldRows rows);
// Sets the rows' fields of a new element in order, none from keyword arguments.
void start_fields(nb::handle self, const FieldRows &rows);
// The same, each from the keyword argument of its name where `kwargs` (null:
// none) holds it and the field takes it.
void init_fields(nb::handle self, const std::vector<Field> &fields, nb::handle kwargs);
// Sets `runtime` to the time between the element's `starttime` and `stoptime`.
void set_runtime(nb::handle self);
// Sets `tag`, then the fields in order: the common element constructor.
void init_element(nb::handle self, const char *tag, const std::vector<Field> &fields,
                  nb::handle kwargs);

// Fallbacks for Field.
inline Make empty_text() { return Make::value(interned("")); }
inline Make none_value() { return Make::value(Py_None); }
inline Make int_value(long value) { return Make::value(nb::int_(value)); }
inline Make empty_list() {
    return [] { return nb::object(nb::list()); };
}
inline Make empty_mapping() {
    return [] { return nb::object(nb::dict()); };
}
// A new element of the class that the module of `globals` holds as `cls`.
Make new_element(const ModuleGlobals &globals, const char *cls);
// The current time of the module of `globals`.
Make now(const ModuleGlobals &globals);
// Always `value` (an immutable one).
inline Make always(nb::handle value) { return Make::value(value); }

// A field stamped with the current time of the module of `globals`, never
// taken from keyword arguments.
Field stamped(const char *name, const ModuleGlobals &globals);

// What an element constructor accepts besides the element.
enum class Takes { nothing, keywords };

// A KelvoNode subclass whose constructor sets `tag` and creates `fields` in
// order, and which has the usual validating `set_args` when `args_table` is
// given. Every class that is "a tag, fields with defaults, a checked setter".
struct ElementClass {
    const char *name;
    const char *module;
    const char *tag;
    std::vector<Field> fields;
    Takes takes = Takes::keywords;
    nb::object args_table = nb::object();     // none: no set_args
    std::vector<const char *> in_attrs = {};  // table names kept in `attrs`
};

// The class builder with `set_args` in place; callers may add methods and
// attach a renderer before `build_element`.
ClassBuilder element_class(const ElementClass &spec);
// Builds the class into the module `m` and gives it the constructor of `spec`.
nb::object build_element(ClassBuilder &builder, nb::module_ &m, const ElementClass &spec);
// Builds the class as it is, with its docstring, into the module `m`.
nb::object define_element(nb::module_ &m, const char *doc, const ElementClass &spec);

// Adds `check_args(**kwargs)`: raises what a `set_args` that validates
// against `table` and then only copies would raise, and changes nothing. A
// container checks a sub-struct with it before it changes anything.
ClassBuilder &with_checker(ClassBuilder &builder, nb::handle table);

// One element without children: `<tag attrs>text</tag>`.
void emit_leaf(kelvo_sink *sink, nb::handle tag, nb::handle attrs, nb::handle text);

// Defines a named value entry class (CustomEntry, RaskelAttribute): a "name"
// attribute held as given and a value written as the element's text.
nb::object define_named_entry(nb::module_ &m, const char *name, const char *module,
                              const char *tag, const char *doc);

// Walks up from an element through each element's own `get_parent`, without
// recursion, so that no length of parent chain can exhaust the stack. A chain
// that comes back to an element already passed raises ValueError instead of
// looping forever.
class ParentWalk {
public:
    explicit ParentWalk(nb::handle start);
    // The parent of the element reached last (none at the top), which becomes
    // the element reached last.
    nb::object up();

private:
    std::vector<nb::object> chain_;  // held, so that no address is reused
    std::unordered_set<PyObject *> seen_;
};

// The value of `kwargs[name]`, or a null object when absent (or `kwargs` null).
nb::object kwarg(nb::handle kwargs, const char *name);

}  // namespace kelvo
