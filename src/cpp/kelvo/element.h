// Helpers for element classes: argument tables, native constructors, the
// rows that declare each field and request key of an element class once, the
// definer of a class from its rows, the module globals that element modules
// bind, and leaf renderings.
#pragma once

#include "kelvo/render.h"
#include "kelvo/support.h"

#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kelvo {

// A builtin kind by name ("str", "int", "float", "bool", "dict", "list").
nb::handle builtin_kind(const char *name);
// The kinds of a row that lets every value through unchecked: "any".
nb::handle any_kind();
// Whether a row's kinds let every value through: "any" in any case, or "*".
bool accepts_anything(nb::handle kinds);

// A new list of texts (options, keys), each the interned text of its literal.
nb::list texts(std::initializer_list<const char *> items);
// A list of kinds.
nb::list kinds(std::initializer_list<nb::handle> items);

// The package's own ParamChecker class, imported on first use, when the
// validate that the class holds is taken as its own: every module that
// validates asks for it as it loads.
nb::handle param_checker();

// The ParamChecker global of the module `scope`, read at each call as Python
// reads a module's globals, so that a test can replace it; bound at load
// (`bind_checker`) in each module whose elements validate.
nb::object checker_of(nb::handle scope);
void bind_checker(nb::handle scope);

// The named values of one call, copied before any check runs: every check
// and change of the call reads this copy alone, so that what a call stores
// is what it checked. No Python code can reach the copy, whatever a check
// runs: only this object refers to it, and it is kept off the cyclic
// collector's lists, through which gc.get_referrers and gc.get_objects find
// objects.
class CallFields {
public:
    // `fields`: a dict, or a null handle when the call gives none.
    explicit CallFields(nb::handle fields);
    CallFields(const CallFields &) = delete;
    CallFields &operator=(const CallFields &) = delete;
    // The copy; null when the call gives nothing.
    nb::handle dict() const { return dict_; }
    // A new dict of the same values, for a row that takes the whole request
    // and may hand it to Python code; null when the call gives none.
    nb::object handed() const;

private:
    bool given_;
    nb::object dict_;
};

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
    // Whether `__init__` shows `inspect` a text signature, as a class written
    // in Python showed it: made from `params` ("(self, tag=None)").
    bool shows_signature = false;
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

// Makers of a row's value.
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

// ---- Rows ---------------------------------------------------------------------
// An element class declares each of its fields and request keys once, as a
// row; its constructor, argument table, `set_args`, `check_args` and
// `children` list are all derived from its rows.

// What `set_args` does with a request key, in two steps so that every check
// runs before anything changes. One rule keeps a call atomic: `check` reads
// everything that `apply` will read (the target field that it changes, and
// the value at every depth that it uses), raises what `apply` would raise,
// changes nothing, and returns the target (or what else it made) as
// `checked`; `apply` changes the element from the `value` that the check was
// handed and from `checked`, reading neither the request nor the element's
// fields again. A `nested` row's check is handed the engine's struct copy of
// the value (kelvo::struct_copy), which its apply then gets, so that Python
// code that a later key's check runs cannot change what this check passed.
// A row without a check applies the value as given (`checked` null). Both
// run only when the key is given (or, for a `whole` one, on every request).
struct Arg {
    // The kinds that the argument table lets through; null: not in the table.
    nb::object kinds = nb::object();
    // The table's row is mandatory.
    bool required = false;
    // The values that the table lets through are the element's field of this
    // name, read at each call; null: any value of the kinds.
    const char *options_in = nullptr;
    nb::object (*check)(nb::handle self, const char *name, nb::handle value,
                        nb::handle fields) = nullptr;
    void (*apply)(nb::handle self, const char *name, nb::handle value,
                  nb::handle checked) = nullptr;
    // The check reads values nested in the given one (a sub-struct).
    bool nested = false;
    // The value is the whole request, not the entry of the row's name.
    bool whole = false;
    // A row declared in Python: `planner(element, name, value)` is its check,
    // which returns its change, a callable of no arguments (or None: no
    // change), that the apply then calls.
    nb::object planner = nb::object();
};
// Raises TypeMismatchError: `name` holds `value`, which is no `kind`.
[[noreturn]] void raise_mismatch(nb::handle kind, nb::handle value, const char *name);
// What a target field must hold.
enum class Holds { element, dict, list };
// The field `name` that a row writes into, checked to hold what `holds` says;
// raises TypeMismatchError for `name` otherwise, as a row whose target field
// was replaced must before anything changes.
nb::object target_field(nb::handle self, const char *name, Holds holds = Holds::element);
// `apply` that sets the value as the field of the key's name.
void copy_to_field(nb::handle self, const char *name, nb::handle value, nb::handle checked);
// Checked by the argument table only: ignored, or taken from the whole
// request by another row.
Arg type_checked(nb::handle kinds);
// Set as the field of the key's name; `kinds` null: not checked at all.
Arg copied(nb::handle kinds);
// Set as the field of the key's name when it is true: an empty or zero value
// never replaces what the field holds.
Arg copied_when_true(nb::handle kinds);
// Kept as the entry of the key's name in the element's `attrs` mapping.
Arg in_attrs(nb::handle kinds);
// The same key, mandatory in the argument table.
Arg mandatory(Arg arg);

// A field of an element, a key of its requests, or both. A field is made by
// `make`, or from the constructor's argument (the one of index `parameter`)
// by `given`; a `keyword` field is the constructor's named value of its name
// when one is given (which then passes the key's `check`, as `set_args`
// would check it), else made so. The constructor sets the fields in row
// order. `set_args` takes the keys (its argument table, checks and changes)
// in row order too, unless `asked_after` names the key to follow ("" for
// first). The `shown` rows are the element's `children` in row order, unless
// `shown_after` names the child to follow ("" for first; it implies shown).
// Rows placed by name are placed in row order, each once the row it follows
// is placed; a name that is never placed fails the module's load. A
// `lists_shown` field is, for each new element, a new list of the names of
// the shown rows (else the class holds that list as `children`). An
// `on_class` row is a class-level default: the class holds what `make` makes
// once, which a field of that name on an element hides; no element is given
// a field of its own.
struct Member {
    const char *name;
    Make make = {};
    nb::object (*given)(nb::handle self, nb::handle argument) = nullptr;
    unsigned parameter = 0;
    bool keyword = false;
    Arg arg = {};
    const char *asked_after = nullptr;
    bool shown = false;
    const char *shown_after = nullptr;
    bool lists_shown = false;
    bool on_class = false;
    // Where the key's check and change go, when set_args orders them
    // otherwise than its argument table: keys go by it, keys of one place in
    // the table's order.
    int plan_at = 0;
    // The name as a str, for a row declared in Python, whose `name` is that
    // str's text (else the interned text of `name`).
    nb::object key = nb::object();
};

// The row of `tag`, an immutable text that every new element holds.
Member tag_row(const char *tag);
// A class-level default `value` (an immutable one) of the field `name`.
Member class_default(const char *name, nb::handle value);
// A field that starts as empty text, filled by whatever holds the element.
Member empty_field(const char *name);
// A field that starts as `make` makes it and that `set_args` copies once
// checked as `kinds` (null: unchecked).
Member copied_field(const char *name, Make make, nb::handle kinds);
// The same checked as text: the most common row.
Member text_field(const char *name, Make make = empty_text());
// `row` that also takes the constructor's named value of its name.
Member keyword(Member row);
// The key `name` that is the id of the element that an adder (add_subtest,
// add_trialsegment, ...) makes: a text that must be given. An adder checks
// its element's id and the keys that the element's owner declares as the
// rows of members (Members::check_keys) before it makes the element.
Member id_key(const char *name);
// `given` for a field that is the constructor's argument as it came.
nb::object as_given(nb::handle self, nb::handle argument);
// `given` for `runtime`: the time between the element's `starttime` and
// `stoptime`, which rows before it have set.
nb::object elapsed(nb::handle self, nb::handle argument);
// Sets `runtime` to the time between the element's `starttime` and `stoptime`.
void set_runtime(nb::handle self);

// Where set_args finds the argument table it validates: the rows' own, or
// the element's `args_table`, read at each call (a Python info class, whose
// elements and subclasses may replace it), passed unchecked when no value is
// given and it is the element's `_idle_table` (see infoelement.py).
enum class TableFrom { rows, element };

class Members;

// A call's checks, all run, and the changes they planned, still to make: the
// element, the values read and what the checks returned, by key. `owner`
// holds the members for as long as the plan lives, where something other
// than the process keeps them.
struct Plan {
    nb::object self, owner;
    const Members *members;
    std::vector<nb::object> values, checks;
};

// An element class's rows, with what is derived from them; made at module
// load and kept for the process (see `kept_members`), or owned by the Python
// class that declares them (see `owned_members`). Its validation asks the
// ParamChecker global of the module `scope` that defines the class.
class Members {
public:
    Members(std::vector<Member> rows, nb::handle scope, TableFrom from = TableFrom::rows);
    // Its lists point into its own rows, which a copy would not hold.
    Members(const Members &) = delete;
    Members &operator=(const Members &) = delete;
    // Sets the fields of a new element in row order from the constructor's
    // values.
    void start(nb::handle self, const Given &given) const;
    // The same with one argument and no named values.
    void start(nb::handle self, nb::handle argument = nb::handle()) const;
    // Validates `fields` against the argument table, then runs every check,
    // then every change, in the order of the keys, all on the call's copy of
    // `fields` (CallFields).
    void set_args(nb::handle self, nb::handle fields) const;
    // Raises what set_args(self, fields) would raise, and changes nothing.
    void check_args(nb::handle self, nb::handle fields) const;
    // Validates `fields`, a dict of the call's own (an adder's CallFields
    // copy, a request's copy of its struct), against the argument table
    // alone: what an adder checks before it makes its element, and a
    // request before its handler runs. It changes nothing, and the caller
    // reads the values from that same dict afterwards, so no copy is made.
    void check_keys(nb::handle fields) const;
    // Validates and checks as set_args does, and returns the changes to make;
    // null when the call gives nothing to change.
    std::unique_ptr<Plan> plan(nb::handle self, nb::handle fields, nb::object owner) const;
    // Makes the changes of `plan`, in the order of the keys.
    void apply(const Plan &plan) const;
    // The argument table, with the options that `self` holds.
    nb::object table(nb::handle self) const;
    const std::vector<Member> &rows() const { return rows_; }
    bool has_keys() const { return !asked_.empty(); }
    // True when `set_args` asks the checker: the table has a row (a table
    // without one lets every set of named values through).
    bool validates() const;
    bool takes_keywords() const;

private:
    struct Keyed {
        const Member *row;
        nb::handle key;  // the row's interned name
    };
    // The value that a request key takes from the call, or a null object.
    nb::object value_of(const Keyed &asked, const CallFields &call) const;
    // Validates `fields` (a dict, or null when the call gives none) against
    // the table that set_args asks.
    void validate_fields(nb::handle self, nb::handle fields) const;
    // Reads and checks every key, in their order, into `values` and `checks`.
    template <typename Items>
    void check_all(nb::handle self, const CallFields &call, Items &values, Items &checks) const;
    // Makes the changes that `check_all` found, in the order of the keys.
    template <typename Items>
    void apply_all(nb::handle self, const Items &values, const Items &checks) const;
    // Reads the key's value from the call into `value` (the engine's copy
    // for a nested row; null when the key is not given) and returns what its
    // check returns for it (see Arg), or a null object.
    nb::object read_and_check(const Keyed &asked, nb::handle self, const CallFields &call,
                              nb::object &value) const;
    std::vector<Member> rows_;
    nb::object scope_;
    TableFrom from_;
    std::vector<Keyed> made_;     // the rows of fields, in row order
    std::vector<Keyed> asked_;    // the rows of request keys, in the table's order
    std::vector<Keyed> planned_;  // the same, in the order of their checks and changes
    bool options_ = false;      // the table's options are read from the element
    bool takes_whole_ = false;  // a row takes the whole request
    nb::object table_;
};
const Members &kept_members(std::vector<Member> rows, nb::handle scope);

// Members owned by a Python object (`_members` of the class that declares
// them): a capsule that frees them with the class.
nb::object owned_members(std::vector<Member> rows, nb::handle scope, TableFrom from);
// The members that `capsule`, made by owned_members, holds; the caller holds
// the capsule for as long as it uses them. Raises TypeError for any other value.
const Members &members_in(nb::handle capsule);
// The members that the class of `element` holds as `_members` (its own or a
// base's) and the object that owns them, held by the caller for as long as
// it uses them; a null owner when the class holds none.
std::pair<const Members *, nb::object> members_of(nb::handle element);
// The plan of set_args(element, **fields) as a callable that makes its
// changes, once every check passed; a null object when the element's class
// holds no members, or when a class below the one that holds them gives
// set_args or check_args of its own, which then run instead.
nb::object planned(nb::handle element, nb::handle fields);
// True when `checked` is a plan that `planned` made.
bool is_plan(nb::handle checked);

// The `children` list: the names of the shown rows, in their order.
nb::list shown_names(const std::vector<Member> &rows);

// What an element constructor accepts besides the element and its
// parameters: named values when `keywords` or when a row is a keyword one.
enum class Takes { nothing, keywords };

// What the rows' `set_args` comes with, when a row is a request key.
enum class Setter {
    checked,  // `check_args`, which raises what `set_args` would and changes nothing
    plain,    // nothing
    starts,   // its element is started after the change unless it is started
};

// A KelvoNode subclass (or one of `bases`) of the module it is defined in,
// whose fields and request keys are `rows`, and whose class-level defaults
// are its `on_class` rows, which the class holds first, in row order. Its
// constructor takes `params` (at most two; a row's `given` reads them) and
// the named values that `takes` says, then runs `construct`, or the rows'
// `start` when null. It
// has the rows' `set_args` when a row is a request key, their `args_table`
// (see add_args_table in element.cpp), and the class
// attribute `children` when a row (its own or an inherited one) is shown and
// no row lists them.
struct ElementClass {
    const char *name;
    const char *doc;
    std::vector<Member> rows;
    std::vector<Param> params = {};
    Takes takes = Takes::nothing;
    Setter setter = Setter::checked;
    void (*construct)(const Members &members, nb::handle self, const Given &given) = nullptr;
    nb::object bases = nb::object();
    // The rows of the base class, which makes those fields itself: its shown
    // rows, among which `rows` take their places in `children`.
    std::vector<Member> inherited = {};
    // A base class whose subclasses list `children` (from its rows and
    // theirs): it lists none itself.
    bool children_in_subclasses = false;
    // Whether the constructor shows a text signature (see Constructor), for
    // a class that Python code made before and whose callers may ask
    // `inspect` for it.
    bool shows_signature = false;
    // False for a base whose elements `object`'s own constructor makes (its
    // subclasses set their fields themselves): it gets no constructor, and
    // no `args_table`, which each class made on it declares for itself.
    bool constructs = true;
};

// Builds the class of `spec` into the module `m`, after `more` has added to
// its builder (methods, attributes, a renderer); returns the class.
nb::object define_element(nb::module_ &m, const ElementClass &spec,
                          const std::function<void(ClassBuilder &)> &more = nullptr);

// One element without children: `<tag attrs>text</tag>`.
void emit_leaf(kelvo_sink *sink, nb::handle tag, nb::handle attrs, nb::handle text);

// Defines a named value entry class (CustomEntry, RaskelAttribute): a "name"
// attribute held as given and a value written as the element's text.
nb::object define_named_entry(nb::module_ &m, const char *name, const char *tag,
                              const char *doc);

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

// Binds each of `names` as a global of the module `m`: a class or function
// that the package (or the standard library) shares between modules
// (`shared_global`), in the order given. A name without a home fails the load.
void bind_globals(nb::module_ &m, std::initializer_list<const char *> names);
// Binds the module state `globals` to `m` (first thing at load), then `names`.
void bind_globals(nb::module_ &m, ModuleGlobals &globals,
                  std::initializer_list<const char *> names);

}  // namespace kelvo
