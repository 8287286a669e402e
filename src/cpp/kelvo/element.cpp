// Implementation of the element-class helpers declared in element.h.
#include "kelvo/element.h"

#include "kelvo/argtable.h"
#include "kelvo/held.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace kelvo {

nb::handle builtin_kind(const char *name) {
    // The builtins module holds its types for the whole process, so the
    // handle stays valid without a reference of its own.
    nb::handle kind = import_attr("builtins", name);
    return kind;
}

nb::handle any_kind() { return interned("any"); }

bool accepts_anything(nb::handle kinds) {
    if (!nb::isinstance<nb::str>(kinds)) return false;
    return nb::str(kinds.attr("lower")()).equal(nb::str("any")) ||
           nb::str(kinds).equal(nb::str("*"));
}

nb::list texts(std::initializer_list<const char *> items) {
    nb::list result;
    for (const char *item : items) result.append(interned(item));
    return result;
}

nb::list kinds(std::initializer_list<nb::handle> items) {
    nb::list result;
    for (nb::handle item : items) result.append(item);
    return result;
}

namespace {

// The package's own checker, kept for the process: its class, the validate
// that the class held when the first module that validates loaded (see
// bind_checker), and the module whose error classes that validate raises.
struct OwnChecker {
    nb::handle cls, validate, errors;
};

// The entry `name` of the own dict of the class `cls`, held; null when absent.
// The dict is held across the lookup, whose comparisons may run Python code.
nb::object class_entry(nb::handle cls, const char *name) {
    nb::object dict = nb::borrow(((PyTypeObject *)cls.ptr())->tp_dict);
    if (!dict.is_valid()) return nb::object();
    return dict_item(dict, interned(name));
}

const OwnChecker &own_checker() {
    static const OwnChecker kept = [] {
        nb::object cls = shared_global("ParamChecker");
        nb::object validate = class_entry(cls, "validate");
        nb::object errors = nb::module_::import_("velmora.kelvo.utils.paramchecker");
        return OwnChecker{cls.release(), validate.release(), errors.release()};
    }();
    return kept;
}

// True when `checker` is the package's own, holding its own validate: its
// rule then runs here, on the very values that the caller hands it.
bool runs_own_rule(nb::handle checker) {
    const OwnChecker &own = own_checker();
    return checker.is(own.cls) && class_entry(checker, "validate").is(own.validate);
}

}  // namespace

nb::handle param_checker() { return own_checker().cls; }

nb::object checker_of(nb::handle scope) { return nb::getattr(scope, interned("ParamChecker")); }

void bind_checker(nb::handle scope) {
    nb::handle own = param_checker();  // taken as the module loads
    if (!nb::hasattr(scope, "ParamChecker")) nb::setattr(scope, "ParamChecker", own);
}

namespace {

// True when `table` surely passes an empty set of named values: a list of
// rows whose mandatory flags are all the integer 0 (the interpreter's one
// small 0; any other flag is left to the checker). Runs no Python code.
bool passes_empty(nb::handle table) {
    static PyObject *zero = PyLong_FromLong(0);  // kept for the process
    if (!PyList_CheckExact(table.ptr())) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(table.ptr()); ++i) {
        PyObject *r = PyList_GET_ITEM(table.ptr(), i);
        if (!PyTuple_CheckExact(r) || PyTuple_GET_SIZE(r) < 2) return false;
        PyObject *mandatory = PyTuple_GET_ITEM(r, 1);
        if (mandatory != zero) return false;
    }
    return true;
}

bool none_given(nb::handle kwargs) {
    return !kwargs.is_valid() || (PyDict_CheckExact(kwargs.ptr()) && PyDict_GET_SIZE(kwargs.ptr()) == 0);
}

// checker.validate(table, **kwargs), whatever the table: the package's own
// rule runs here on `kwargs` itself; any other checker is called with a
// copy of its own.
void ask_checker(nb::handle checker, nb::handle table, nb::handle kwargs) {
    if (!kwargs.is_valid()) return ask_checker(checker, table, nb::dict());
    if (runs_own_rule(checker)) return check_table(table, kwargs, own_checker().errors);
    nb::object validate_fn = checker.attr("validate");
    PyObject *args = PyTuple_Pack(1, table.ptr());
    if (!args) throw nb::python_error();
    nb::object call_args = nb::steal(args);
    nb::object named = nb::steal(PyDict_Copy(kwargs.ptr()));
    if (!named.is_valid()) throw nb::python_error();
    PyObject *result = PyObject_Call(validate_fn.ptr(), args, named.ptr());
    if (!result) throw nb::python_error();
    Py_DECREF(result);
}

bool passes_unasked(nb::handle checker, nb::handle table, nb::handle kwargs) {
    return none_given(kwargs) && checker.is(param_checker()) && passes_empty(table);
}

// checker.validate(table, **kwargs), with `checker` as `checker_of` reads it:
// raises the first validation error. Nothing given (`kwargs` null or empty)
// against a table without a mandatory row passes without asking the
// package's own checker. The package's own checker, holding its own
// validate, runs its rule here (kelvo::check_table) on `kwargs` itself, a
// dict: it reads each row's value once.
void validate(nb::handle checker, nb::handle table, nb::handle kwargs) {
    if (passes_unasked(checker, table, kwargs)) return;
    ask_checker(checker, table, kwargs);
}

}  // namespace

CallFields::CallFields(nb::handle fields) : given_(fields.is_valid()) {
    if (none_given(fields)) return;
    PyObject *copy = PyDict_Copy(fields.ptr());
    if (!copy) throw nb::python_error();
    dict_ = nb::steal(copy);
    PyObject_GC_UnTrack(copy);
}

nb::object CallFields::handed() const {
    if (!given_) return nb::object();
    PyObject *copy = dict_.is_valid() ? PyDict_Copy(dict_.ptr()) : PyDict_New();
    if (!copy) throw nb::python_error();
    return nb::steal(copy);
}

nb::object kwarg(nb::handle kwargs, const char *name) {
    if (!kwargs.is_valid()) return nb::object();
    return dict_item(kwargs, interned(name));
}

void start_unless_started(nb::handle self) {
    if (!truthy(self.attr("isstarted")())) self.attr("start")();
}

namespace {

// The constructors of this module's classes, by the class that defines them.
std::unordered_map<PyTypeObject *, const Constructor *> &constructors() {
    static auto *kept = new std::unordered_map<PyTypeObject *, const Constructor *>();
    return *kept;
}

// Sets the Python error that a C++ exception of a body stands for, as
// nanobind's own functions do.
void restore_error() {
    try {
        throw;
    } catch (nb::python_error &error) {
        error.restore();
    } catch (const nb::builtin_exception &error) {
        PyObject *kind = PyExc_RuntimeError;
        switch (error.type()) {
        case nb::exception_type::type_error: kind = PyExc_TypeError; break;
        case nb::exception_type::value_error: kind = PyExc_ValueError; break;
        case nb::exception_type::key_error: kind = PyExc_KeyError; break;
        case nb::exception_type::index_error: kind = PyExc_IndexError; break;
        case nb::exception_type::attribute_error: kind = PyExc_AttributeError; break;
        default: break;
        }
        PyErr_SetString(kind, error.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
}

// Whether `name` names a parameter, as Python compares them: an exact str by
// its text, another by its own `__eq__`.
bool names_parameter(const Constructor &constructor, PyObject *name) {
    bool exact = PyUnicode_CheckExact(name);
    for (const Param &param : constructor.params)
        if (exact ? PyUnicode_CompareWithASCIIString(name, param.name) == 0
                  : nb::str(param.name).equal(nb::handle(name)))
            return true;
    return false;
}

// The named values of a call as a new dict.
nb::dict named_dict(PyObject *const *values, PyObject *kwnames) {
    nb::dict named;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
        if (PyDict_SetItem(named.ptr(), PyTuple_GET_ITEM(kwnames, i), values[i]) < 0)
            throw nb::python_error();
    return named;
}

// "TrialStage.__init__": the constructor of `defining` as Python names it.
std::string constructor_name(PyTypeObject *defining) {
    nb::object qualname = nb::steal(PyType_GetQualName(defining));
    if (!qualname.is_valid()) throw nb::python_error();
    return nb::cast<std::string>(qualname) + ".__init__";
}

// Binds a call of any shape, as Python binds a plain function's values;
// `held` keeps what the bound values refer to. The values that name a
// parameter are bound in a vector of the call's own (every named value,
// unless the body takes others, which reach it as a dict of its own).
Given bind_call(PyTypeObject *defining, const Constructor &constructor, PyObject *const *args,
                Py_ssize_t count, PyObject *kwnames, std::vector<nb::object> &held) {
    NamedValues by_name;
    nb::dict named;
    for (Py_ssize_t i = 0; kwnames && i < PyTuple_GET_SIZE(kwnames); ++i) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, i), *value = args[count + i];
        if (!constructor.takes_named || names_parameter(constructor, name))
            by_name.emplace_back(nb::borrow(name), nb::borrow(value));
        else if (PyDict_SetItem(named.ptr(), name, value) < 0)
            throw nb::python_error();
    }
    held = bind_values(constructor_name(defining).c_str(), constructor.params, args, size_t(count),
                       by_name);
    Given given;
    for (size_t i = 0; i < held.size(); ++i) given.values[i] = held[i];
    if (PyDict_GET_SIZE(named.ptr()) > 0) {
        given.named.dict = named;
        held.push_back(std::move(named));
    }
    return given;
}

// True when the call's values bind plainly: the parameters by position (or
// their fallbacks), and named values only where the constructor takes others
// and none of them names a parameter.
bool binds_plainly(const Constructor &constructor, Py_ssize_t count, PyObject *kwnames) {
    size_t params = constructor.params.size();
    if (size_t(count) > params ||
        (size_t(count) < params && !constructor.params[count].fallback.is_valid()))
        return false;
    if (!kwnames) return true;
    if (!constructor.takes_named) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
        if (names_parameter(constructor, PyTuple_GET_ITEM(kwnames, i))) return false;
    return true;
}

// `__init__` of every class with a native constructor.
PyObject *construct(PyObject *self, PyTypeObject *defining, PyObject *const *args, size_t nargsf,
                    PyObject *kwnames) {
    try {
        const Constructor &constructor = *constructors().at(defining);
        Py_ssize_t count = PyVectorcall_NARGS(nargsf);
        Given given;
        std::vector<nb::object> held;
        if (!binds_plainly(constructor, count, kwnames)) {
            given = bind_call(defining, constructor, args, count, kwnames, held);
        } else {
            for (size_t i = 0; i < constructor.params.size(); ++i)
                given.values[i] = Py_ssize_t(i) < count ? nb::handle(args[i])
                                                        : nb::handle(constructor.params[i].fallback);
            if (kwnames) {
                held.push_back(named_dict(args + count, kwnames));
                given.named.dict = held.back();
            }
        }
        constructor.body(constructor.data, self, given);
        Py_RETURN_NONE;
    } catch (...) {
        restore_error();
        return nullptr;
    }
}

PyMethodDef construct_definition = {
    "__init__", (PyCFunction)(void (*)())construct, METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
    "Initializes the new element."};

}  // namespace

namespace {

// The text signature of `constructor`'s `__init__`: the instance, then each
// parameter, by its name when required, else as `name=<repr of its fallback>`.
std::string text_signature(const Constructor &constructor) {
    if (constructor.takes_named)
        throw std::logic_error("a constructor that takes other named values shows no signature");
    std::string text = "(self";
    for (const Param &param : constructor.params) {
        text.append(", ").append(param.name);
        if (param.fallback.is_valid())
            text.append("=").append(nb::cast<std::string>(nb::repr(param.fallback)));
    }
    return text.append(")");
}

// The definition of `__init__` with the text signature of `constructor`: its
// doc is the signature alone, so the method has no other doc, as a Python
// function without one. Kept for the process, as the class is.
PyMethodDef *signed_definition(const Constructor &constructor) {
    std::string doc = std::string("__init__").append(text_signature(constructor)).append("\n--\n\n");
    return new PyMethodDef{construct_definition.ml_name, construct_definition.ml_meth,
                           construct_definition.ml_flags, strdup(doc.c_str())};
}

}  // namespace

nb::object with_constructor(nb::object cls, Constructor constructor) {
    PyTypeObject *type = (PyTypeObject *)cls.ptr();
    PyMethodDef *definition =
        constructor.shows_signature ? signed_definition(constructor) : &construct_definition;
    constructors()[type] = new Constructor(std::move(constructor));  // kept, as the class is
    PyObject *descriptor = PyDescr_NewMethod(type, definition);
    if (!descriptor) throw nb::python_error();
    nb::setattr(cls, "__init__", nb::steal(descriptor));
    return cls;
}

// A module's globals live as long as the process, so the makers may refer
// to them.
Make new_element(const ModuleGlobals &globals, const char *cls) {
    return [&globals, cls] { return globals.make(cls); };
}

Make now(const ModuleGlobals &globals) {
    return [&globals] { return globals.now(); };
}

void copy_to_field(nb::handle self, const char *name, nb::handle value, nb::handle) {
    set_field(self, name, value);
}

void raise_mismatch(nb::handle kind, nb::handle value, const char *name) {
    nb::handle type = (PyObject *)Py_TYPE(value.ptr());
    raise_error(shared_global("TypeMismatchError")(kind, type, name));
}

nb::object target_field(nb::handle self, const char *name, Holds holds) {
    nb::object target = field(self, name);
    switch (holds) {
    case Holds::element: {
        int fits = PyObject_IsInstance(target.ptr(), kelvonode_class().ptr());
        if (fits < 0) throw nb::python_error();
        if (!fits) raise_mismatch(kelvonode_class(), target, name);
        break;
    }
    case Holds::dict:
        if (!PyDict_Check(target.ptr())) raise_mismatch(builtin_kind("dict"), target, name);
        break;
    case Holds::list:
        if (!PyList_Check(target.ptr())) raise_mismatch(builtin_kind("list"), target, name);
        break;
    }
    return target;
}

namespace {

void copy_when_true(nb::handle self, const char *name, nb::handle value, nb::handle) {
    if (truthy(value)) set_field(self, name, value);
}

// The value goes into the `attrs` mapping that the check found.
nb::object check_attrs(nb::handle self, const char *, nb::handle, nb::handle) {
    return target_field(self, "attrs", Holds::dict);
}

void keep_in_attrs(nb::handle, const char *name, nb::handle value, nb::handle attrs) {
    if (PyDict_SetItem(attrs.ptr(), interned(name).ptr(), value.ptr()) < 0)
        throw nb::python_error();
}

bool is_key(const Member &row) {
    return row.arg.kinds.is_valid() || row.arg.check || row.arg.apply || row.arg.planner.is_valid();
}

bool is_shown(const Member &row) { return row.shown || row.shown_after; }

bool is_made(const Member &row) { return row.make || row.given; }

// The rows that `in` picks, in row order, each row with a place by name
// (`after`) then moved right after the row of that name, or first for "",
// as soon as that row is placed.
std::vector<const Member *> ordered(const std::vector<Member> &rows, bool (*in)(const Member &),
                                    const char *Member::*after) {
    std::vector<const Member *> order, pending;
    for (const Member &row : rows)
        if (in(row)) (row.*after ? pending : order).push_back(&row);
    while (!pending.empty()) {
        std::vector<const Member *> waiting;
        for (const Member *row : pending) {
            const char *anchor = row->*after;
            auto at = order.begin();
            if (*anchor) {
                at = std::find_if(order.begin(), order.end(), [anchor](const Member *placed) {
                    return std::strcmp(placed->name, anchor) == 0;
                });
                if (at == order.end()) {
                    waiting.push_back(row);
                    continue;
                }
                ++at;
            }
            order.insert(at, row);
        }
        if (waiting.size() == pending.size())
            throw std::logic_error(std::string("row ") + waiting.front()->name + " follows " +
                                   waiting.front()->*after + ", which is never placed");
        pending = std::move(waiting);
    }
    return order;
}

// A maker of a new list holding the names of `names`.
Make copies_of(nb::list names) {
    return [names] {
        PyObject *copy = PyList_GetSlice(names.ptr(), 0, PY_SSIZE_T_MAX);
        if (!copy) throw nb::python_error();
        return nb::steal(copy);
    };
}

}  // namespace

Arg type_checked(nb::handle kinds) { return {.kinds = nb::borrow(kinds)}; }

Arg copied(nb::handle kinds) {
    return {.kinds = kinds.is_valid() ? nb::borrow(kinds) : nb::object(), .apply = &copy_to_field};
}

Arg copied_when_true(nb::handle kinds) {
    return {.kinds = nb::borrow(kinds), .apply = &copy_when_true};
}

Arg in_attrs(nb::handle kinds) {
    return {.kinds = nb::borrow(kinds), .check = &check_attrs, .apply = &keep_in_attrs};
}

Arg mandatory(Arg arg) {
    arg.required = true;
    return arg;
}

Member tag_row(const char *tag) { return {.name = "tag", .make = always(interned(tag))}; }

Member class_default(const char *name, nb::handle value) {
    return {.name = name, .make = always(value), .on_class = true};
}

Member empty_field(const char *name) { return {.name = name, .make = empty_text()}; }

Member copied_field(const char *name, Make make, nb::handle kinds) {
    return {.name = name, .make = std::move(make), .arg = copied(kinds)};
}

Member text_field(const char *name, Make make) {
    return copied_field(name, std::move(make), builtin_kind("str"));
}

Member keyword(Member row) {
    row.keyword = true;
    return row;
}

Member id_key(const char *name) {
    return {.name = name, .arg = mandatory(type_checked(builtin_kind("str")))};
}

nb::object as_given(nb::handle, nb::handle argument) { return nb::borrow(argument); }

nb::object elapsed(nb::handle self, nb::handle) {
    return field(self, "stoptime") - field(self, "starttime");
}

void set_runtime(nb::handle self) { set_field(self, "runtime", elapsed(self, nb::handle())); }

namespace {

nb::handle key_of(const Member &row) {
    return row.key.is_valid() ? nb::handle(row.key) : interned(row.name);
}

}  // namespace

Members::Members(std::vector<Member> rows, nb::handle scope, TableFrom from)
    : rows_(std::move(rows)), scope_(nb::borrow(scope)), from_(from) {
    for (Member &row : rows_) {
        if (row.lists_shown) row.make = copies_of(shown_names(rows_));
        if (row.keyword && !is_made(row))
            throw std::logic_error(std::string("keyword row ") + row.name + " has no fallback");
        if (row.parameter > 1)
            throw std::logic_error(std::string("row ") + row.name + " reads a third parameter");
        if (is_made(row) && !row.on_class) made_.push_back({&row, key_of(row)});
    }
    for (const Member *row : ordered(rows_, &is_key, &Member::asked_after)) {
        asked_.push_back({row, key_of(*row)});
        takes_whole_ = takes_whole_ || row->arg.whole;
        options_ = options_ || row->arg.options_in;
    }
    planned_ = asked_;
    std::stable_sort(planned_.begin(), planned_.end(), [](const Keyed &a, const Keyed &b) {
        return a.row->plan_at < b.row->plan_at;
    });
    table_ = table(nb::handle());
}

namespace {

// One row of an argument table: (name, mandatory, kinds[, options]).
nb::tuple table_row(nb::handle name, bool mandatory, nb::handle kinds, nb::handle options) {
    nb::int_ flag(mandatory ? 1 : 0);
    if (options.is_valid()) return nb::make_tuple(name, flag, kinds, options);
    return nb::make_tuple(name, flag, kinds);
}

}  // namespace

nb::object Members::table(nb::handle self) const {
    if (table_.is_valid() && !options_) return table_;
    nb::list rows;
    for (const Keyed &asked : asked_) {
        const Arg &arg = asked.row->arg;
        if (!arg.kinds.is_valid()) continue;
        nb::object options =
            arg.options_in && self.is_valid() ? field(self, arg.options_in) : nb::object();
        rows.append(table_row(asked.key, arg.required, arg.kinds, options));
    }
    return rows;
}

bool Members::validates() const { return options_ || nb::len(table_) > 0; }

bool Members::takes_keywords() const {
    return std::any_of(rows_.begin(), rows_.end(), [](const Member &row) { return row.keyword; });
}

namespace {

// Sets a new element's field `key` (an interned text) to `value`: straight
// through the generic setter where the class has it, as Python's own
// attribute store does; else through the class's own.
int store_field(nb::handle self, nb::handle key, nb::handle value) {
    if (Py_TYPE(self.ptr())->tp_setattro == PyObject_GenericSetAttr)
        return PyObject_GenericSetAttr(self.ptr(), key.ptr(), value.ptr());
    return PyObject_SetAttr(self.ptr(), key.ptr(), value.ptr());
}

}  // namespace

void Members::start(nb::handle self, const Given &given) const {
    nb::handle named = given.named.dict;
    for (const Keyed &made : made_) {
        const Member &row = *made.row;
        nb::object value;
        if (row.keyword && named.is_valid()) {
            value = dict_item(named, made.key);
            if (value.is_valid() && row.arg.check) row.arg.check(self, row.name, value, named);
        }
        if (!value.is_valid())
            value = row.make ? row.make() : row.given(self, given.values[row.parameter]);
        if (value.is_valid() && store_field(self, made.key, value) < 0)
            throw nb::python_error();
    }
}

void Members::start(nb::handle self, nb::handle argument) const {
    Given given;
    given.values[0] = argument;
    start(self, given);
}

nb::object Members::value_of(const Keyed &asked, const CallFields &call) const {
    if (asked.row->arg.whole) return call.handed();
    return none_given(call.dict()) ? nb::object() : dict_item(call.dict(), asked.key);
}

namespace {

// One object per key, by the key's place, null until set: kept inline for
// the few keys of most elements, so that a call allocates nothing for them.
class Staged {
public:
    explicit Staged(size_t count)
        : count_(count),
          items_(count <= kInline ? reinterpret_cast<nb::object *>(inline_)
                                  : static_cast<nb::object *>(
                                        ::operator new(count * sizeof(nb::object)))) {
        std::uninitialized_value_construct_n(items_, count_);
    }
    Staged(const Staged &) = delete;
    Staged &operator=(const Staged &) = delete;
    ~Staged() {
        std::destroy_n(items_, count_);
        if (count_ > kInline) ::operator delete(items_);
    }
    nb::object &operator[](size_t i) { return items_[i]; }
    const nb::object &operator[](size_t i) const { return items_[i]; }

private:
    static constexpr size_t kInline = 16;
    alignas(nb::object) unsigned char inline_[kInline * sizeof(nb::object)];
    size_t count_;
    nb::object *items_;
};

}  // namespace

nb::object Members::read_and_check(const Keyed &asked, nb::handle self, const CallFields &call,
                                   nb::object &value) const {
    value = value_of(asked, call);
    const Arg &arg = asked.row->arg;
    if (!value.is_valid()) return nb::object();
    if (arg.planner.is_valid()) return arg.planner(self, asked.key, value);
    if (!arg.check) return nb::object();
    if (arg.nested) value = struct_copy(value);
    return arg.check(self, asked.row->name, value, call.dict());
}

void Members::validate_fields(nb::handle self, nb::handle fields) const {
    if (from_ == TableFrom::rows) {
        if (validates()) validate(checker_of(scope_), table(self), fields);
        return;
    }
    nb::object table = nb::getattr(self, interned("args_table"));
    if (none_given(fields) && table.is(nb::getattr(self, interned("_idle_table")))) return;
    nb::object checker = checker_of(scope_);
    PyObject *rows = PySequence_List(table.ptr());
    if (!rows) throw nb::python_error();
    ask_checker(checker, nb::steal(rows), fields);
}

template <typename Items>
void Members::check_all(nb::handle self, const CallFields &call, Items &values,
                        Items &checks) const {
    for (size_t i = 0; i < planned_.size(); ++i)
        checks[i] = read_and_check(planned_[i], self, call, values[i]);
}

template <typename Items>
void Members::apply_all(nb::handle self, const Items &values, const Items &checks) const {
    for (size_t i = 0; i < planned_.size(); ++i) {
        const Arg &arg = planned_[i].row->arg;
        if (!values[i].is_valid()) continue;
        if (arg.planner.is_valid()) {
            if (!checks[i].is_none()) checks[i]();
        } else if (arg.apply) {
            arg.apply(self, planned_[i].row->name, values[i], checks[i]);
        }
    }
}

void Members::set_args(nb::handle self, nb::handle fields) const {
    CallFields call(fields);
    validate_fields(self, call.dict());
    if (!takes_whole_ && none_given(call.dict())) return;
    // Every key is read and checked before the first change (see Arg).
    Staged values(planned_.size()), checks(planned_.size());
    check_all(self, call, values, checks);
    apply_all(self, values, checks);
}

void Members::check_args(nb::handle self, nb::handle fields) const {
    CallFields call(fields);
    validate_fields(self, call.dict());
    nb::object value;
    for (const Keyed &asked : planned_) read_and_check(asked, self, call, value);
}

void Members::check_keys(nb::handle fields) const {
    validate_fields(nb::handle(), fields);
}

std::unique_ptr<Plan> Members::plan(nb::handle self, nb::handle fields, nb::object owner) const {
    CallFields call(fields);
    validate_fields(self, call.dict());
    if (!takes_whole_ && none_given(call.dict())) return nullptr;
    auto plan = std::make_unique<Plan>(Plan{nb::borrow(self), std::move(owner), this, {}, {}});
    plan->values.resize(planned_.size());
    plan->checks.resize(planned_.size());
    check_all(self, call, plan->values, plan->checks);
    return plan;
}

void Members::apply(const Plan &plan) const {
    // Nothing changes the plan's lists: a change that runs Python code
    // cannot reach them.
    apply_all(plan.self, plan.values, plan.checks);
}

const Members &kept_members(std::vector<Member> rows, nb::handle scope) {
    // Never destroyed: the rows hold Python objects, which must not be
    // released after the interpreter has ended.
    const Members &members = *new Members(std::move(rows), scope);
    if (members.validates()) bind_checker(scope);
    return members;
}

namespace {

const char *const kMembersCapsule = "kelvo.members";
const char *const kPlanCapsule = "kelvo.plan";

void free_members(PyObject *capsule) {
    delete static_cast<Members *>(PyCapsule_GetPointer(capsule, kMembersCapsule));
}

void free_plan(PyObject *capsule) {
    delete static_cast<Plan *>(PyCapsule_GetPointer(capsule, kPlanCapsule));
}

// A capsule of `pointer` under `name`, freed by `free` (null: kept).
nb::object capsule_of(void *pointer, const char *name, PyCapsule_Destructor free) {
    PyObject *capsule = PyCapsule_New(pointer, name, free);
    if (!capsule) throw nb::python_error();
    return nb::steal(capsule);
}

// The plan of a call that changes nothing.
Plan nothing_planned;

// Makes the changes of the plan that `capsule` holds.
PyObject *apply_plan(PyObject *capsule, PyObject *) {
    try {
        auto *plan = static_cast<Plan *>(PyCapsule_GetPointer(capsule, kPlanCapsule));
        if (!plan) return nullptr;
        if (plan != &nothing_planned) plan->members->apply(*plan);
        Py_RETURN_NONE;
    } catch (...) {
        restore_error();
        return nullptr;
    }
}

PyMethodDef apply_plan_definition = {"plan", apply_plan, METH_NOARGS,
                                     "Makes the checked changes of a set_args call."};

}  // namespace

nb::object owned_members(std::vector<Member> rows, nb::handle scope, TableFrom from) {
    auto members = std::make_unique<Members>(std::move(rows), scope, from);
    nb::object capsule = capsule_of(members.get(), kMembersCapsule, &free_members);
    members.release();  // the capsule's now
    return capsule;
}

const Members &members_in(nb::handle capsule) {
    if (!PyCapsule_IsValid(capsule.ptr(), kMembersCapsule))
        throw nb::type_error("expected the members that the row engine made");
    return *static_cast<const Members *>(PyCapsule_GetPointer(capsule.ptr(), kMembersCapsule));
}

std::pair<const Members *, nb::object> members_of(nb::handle element) {
    // Read from the class's own dict and its bases', past any descriptor,
    // and held at once: the lookup holds the order of classes while it
    // compares keys, and nothing runs between its answer and the hold.
    PyObject *found = _PyType_Lookup(Py_TYPE(element.ptr()), interned("_members").ptr());
    if (!found || !PyCapsule_IsValid(found, kMembersCapsule)) return {nullptr, nb::object()};
    return {static_cast<const Members *>(PyCapsule_GetPointer(found, kMembersCapsule)),
            nb::borrow(found)};
}

namespace {

// The members by which `type` runs its set_args and check_args, held: those
// of the class that holds them, unless a class below that one gives set_args
// or check_args of its own; else null. The classes are read from the most
// derived one up, each from its own dict. A lookup compares the keys of the
// dict, which may run Python code (a key's `__eq__`) that reassigns
// `__bases__` and so replaces the order of classes: the walk holds that
// tuple and each dict it reads.
nb::object members_run_by(PyTypeObject *type) {
    // The names, the members' first, interned once: kept for the process.
    static const nb::handle names[] = {interned("_members"), interned("set_args"),
                                       interned("check_args")};
    nb::object mro = nb::borrow(type->tp_mro);
    for (Py_ssize_t i = 0; mro.is_valid() && i < PyTuple_GET_SIZE(mro.ptr()); ++i) {
        nb::object dict = nb::borrow(((PyTypeObject *)PyTuple_GET_ITEM(mro.ptr(), i))->tp_dict);
        if (!dict.is_valid()) continue;
        for (nb::handle name : names)
            if (nb::object found = dict_item(dict, name); found.is_valid())
                return name.is(names[0]) && PyCapsule_IsValid(found.ptr(), kMembersCapsule)
                           ? found
                           : nb::object();
    }
    return nb::object();
}

// A plan that changes nothing, one for the process: calls without values
// make no plan of their own.
nb::handle no_changes() {
    static nb::handle kept =
        PyCFunction_New(&apply_plan_definition,
                        capsule_of(&nothing_planned, kPlanCapsule, nullptr).ptr());
    if (!kept.is_valid()) throw nb::python_error();
    return kept;
}

}  // namespace

nb::object planned(nb::handle element, nb::handle fields) {
    nb::object owner = members_run_by(Py_TYPE(element.ptr()));
    if (!owner.is_valid()) return nb::object();
    auto *members =
        static_cast<const Members *>(PyCapsule_GetPointer(owner.ptr(), kMembersCapsule));
    std::unique_ptr<Plan> plan = members->plan(element, fields, std::move(owner));
    if (!plan) return nb::borrow(no_changes());
    nb::object capsule = capsule_of(plan.get(), kPlanCapsule, &free_plan);
    plan.release();  // the capsule's now
    PyObject *function = PyCFunction_New(&apply_plan_definition, capsule.ptr());
    if (!function) throw nb::python_error();
    return nb::steal(function);
}

bool is_plan(nb::handle checked) {
    return PyCFunction_Check(checked.ptr()) &&
           PyCapsule_IsValid(PyCFunction_GET_SELF(checked.ptr()), kPlanCapsule);
}

nb::list shown_names(const std::vector<Member> &rows) {
    nb::list names;
    for (const Member *row : ordered(rows, &is_shown, &Member::shown_after))
        names.append(interned(row->name));
    return names;
}

namespace {

// What the constructor of an element class runs, kept for the process.
struct ElementShape {
    const Members *members;
    void (*construct)(const Members &members, nb::handle self, const Given &given);
};

void construct_element(const void *data, nb::handle self, const Given &given) {
    const auto &shape = *static_cast<const ElementShape *>(data);
    if (shape.construct)
        shape.construct(*shape.members, self, given);
    else
        shape.members->start(self, given);
}

// The rows' `set_args`, with what `setter` says comes with it.
void add_setter(ClassBuilder &builder, const Members &members, Setter setter) {
    if (!members.has_keys()) return;
    const Members *rows = &members;
    if (setter == Setter::starts)
        builder.method("set_args", [rows](nb::handle self, nb::kwargs fields) {
            rows->set_args(self, fields);
            start_unless_started(self);
        });
    else
        builder.method("set_args", [rows](nb::handle self, nb::kwargs fields) {
            rows->set_args(self, fields);
        });
    if (setter == Setter::checked)
        builder.method("check_args", [rows](nb::handle self, nb::kwargs fields) {
            rows->check_args(self, fields);
        });
}

// The class attribute `_members`, by which `planned` finds the rows that the
// class's set_args runs (none where set_args does more than run them), so
// that a sub-struct handed to its element is checked once.
void add_members(ClassBuilder &builder, const Members &members, Setter setter) {
    if (!members.has_keys()) return;
    builder.attr("_members", setter == Setter::starts
                                 ? nb::none()
                                 : capsule_of(const_cast<Members *>(&members), kMembersCapsule,
                                              nullptr));
}

bool lists_shown(const std::vector<Member> &rows) {
    return std::any_of(rows.begin(), rows.end(), [](const Member &row) { return row.lists_shown; });
}

bool shows(const std::vector<Member> &rows) {
    return std::any_of(rows.begin(), rows.end(), &is_shown);
}

bool inherits_table(nb::handle bases) {
    for (nb::handle base : bases)
        if (nb::hasattr(base, "args_table")) return true;
    return false;
}

// The class attribute `args_table`: the keys that the rows declare, as
// (name, mandatory, kinds) in the order in which set_args checks them, as
// the info elements publish theirs. A class without keys of its own keeps
// its base's table, or declares none.
void add_args_table(ClassBuilder &builder, const Members &members, nb::handle bases) {
    if (!members.has_keys() && inherits_table(bases)) return;
    builder.attr("args_table", nb::tuple(members.table(nb::handle())));
}

}  // namespace

nb::object define_element(nb::module_ &m, const ElementClass &spec,
                          const std::function<void(ClassBuilder &)> &more) {
    if (spec.params.size() > 2)
        throw std::logic_error(std::string(spec.name) + " takes more than two parameters");
    const Members &members = kept_members(spec.rows, m);
    nb::tuple bases = spec.bases.is_valid() ? nb::borrow<nb::tuple>(spec.bases)
                                            : nb::make_tuple(kelvonode_class());
    std::string module = nb::cast<std::string>(m.attr("__name__"));
    ClassBuilder builder(spec.name, module.c_str(), bases);
    for (const Member &row : members.rows())
        if (row.on_class) builder.attr(row.name, row.make());
    builder.attr("__doc__", nb::str(spec.doc));
    add_setter(builder, members, spec.setter);
    add_members(builder, members, spec.setter);
    if (spec.constructs) add_args_table(builder, members, bases);
    std::vector<Member> placed = spec.inherited;
    placed.insert(placed.end(), members.rows().begin(), members.rows().end());
    if (!spec.children_in_subclasses && shows(placed) && !lists_shown(members.rows()))
        builder.attr("children", shown_names(placed));
    if (more) more(builder);
    if (!spec.constructs) return builder.build(m);
    bool named = spec.takes == Takes::keywords || members.takes_keywords();
    return with_constructor(builder.build(m),
                            {spec.params, named, &construct_element,
                             new ElementShape{&members, spec.construct}, spec.shows_signature});
}

void emit_leaf(kelvo_sink *sink, nb::handle tag, nb::handle attrs, nb::handle text) {
    emit_start(sink, tag, attrs);
    emit_text(sink, text);
    emit_end(sink);
}

ParentWalk::ParentWalk(nb::handle start) {
    chain_.push_back(nb::borrow(start));
    seen_.insert(start.ptr());
}

nb::object ParentWalk::up() {
    nb::object parent = chain_.back().attr("get_parent")();
    if (parent.is_none()) return parent;
    if (!seen_.insert(parent.ptr()).second) {
        PyErr_Format(PyExc_ValueError, "the parents of %R come back to %R: a parent cycle",
                     chain_.front().ptr(), parent.ptr());
        throw nb::python_error();
    }
    chain_.push_back(parent);
    return parent;
}

namespace {

bool holds(nb::handle container, const char *key) {
    int r = PySequence_Contains(container.ptr(), nb::str(key).ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The entry's name attribute is taken from a given `attrs` mapping only;
// its other entries are dropped.
nb::dict named_entry_attrs(nb::handle kwargs) {
    nb::dict attrs;
    attrs["name"] = nb::str("");
    nb::object given = kwarg(kwargs, "attrs");
    if (given.is_valid() && holds(given, "name")) attrs["name"] = given["name"];
    return attrs;
}

void construct_named_entry(const Members &members, nb::handle self, const Given &given) {
    nb::dict attrs = named_entry_attrs(given.named.dict);
    Given with_attrs = given;
    with_attrs.values[0] = attrs;
    members.start(self, with_attrs);
}

// Attributes as held: a text name is written unconverted; a name that is no
// text (a nil that set_args stored, anything the constructor took) is written
// in its text form, as the value is, so that it never stops the report.
// The tag is read first, then the attributes, then the value, as a plain
// object's rendering reads them.
void render_named_entry(nb::handle self, kelvo_sink *sink) {
    nb::object tag = element_tag(self);
    nb::dict attrs = attrs_as_texts(self.attr("get_attrs")(), TextValues::kept);
    emit_leaf(sink, tag, attrs, text_form(nb::getattr(self, "value")));
}

}  // namespace

nb::object define_named_entry(nb::module_ &m, const char *name, const char *tag,
                              const char *doc) {
    nb::handle text = builtin_kind("str");
    return define_element(m,
                          {.name = name,
                           .doc = doc,
                           .rows = {tag_row(tag),
                                    {.name = "attrs", .given = &as_given},
                                    {.name = "name", .arg = in_attrs(text)},
                                    {.name = "value",
                                     .make = empty_text(),
                                     .keyword = true,
                                     .arg = copied(text)}},
                           .takes = Takes::keywords,
                           .construct = &construct_named_entry},
                          [](ClassBuilder &cls) { with_renderer<&render_named_entry>(cls); });
}

void bind_globals(nb::module_ &m, std::initializer_list<const char *> names) {
    for (const char *name : names) m.attr(name) = shared_global(name);
}

void bind_globals(nb::module_ &m, ModuleGlobals &globals,
                  std::initializer_list<const char *> names) {
    globals.bind(m);
    bind_globals(m, names);
}

}  // namespace kelvo
