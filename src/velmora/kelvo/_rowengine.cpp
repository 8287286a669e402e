// Module _rowengine (internal): runs the set_args rows of the Python info
// elements on the element engine (kelvo::Members), as the native elements run
// theirs: the rows compile into members that the declaring class owns; makes
// a new info element's fields by its class's construction plan; and
// checks the keys of Python adders on the same engine.
#include "kelvo/element.h"

#include <structmember.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace {

// The members of `element`'s class, with their owner, which the caller holds.
std::pair<const kelvo::Members *, nb::object> members_of(nb::handle element) {
    auto found = kelvo::members_of(element);
    if (!found.first)
        throw nb::type_error(
            (nb::cast<std::string>(kelvo::bare_type_name(element)) + " holds no rows of set_args")
                .c_str());
    return found;
}

// One member from a Python row (name, kinds, planner, whole, plan_at): a key
// whose `planner(element, name, value)` plans its change.
kelvo::Member member(nb::handle row) {
    if (!PyTuple_Check(row.ptr()) || PyTuple_GET_SIZE(row.ptr()) != 5)
        throw nb::type_error("a row of set_args is (name, kinds, planner, whole, plan_at)");
    nb::tuple fields = nb::borrow<nb::tuple>(row);
    nb::object name = fields[0];
    if (!PyUnicode_CheckExact(name.ptr())) throw nb::type_error("a row's name must be a str");
    const char *text = PyUnicode_AsUTF8(name.ptr());
    if (!text) throw nb::python_error();
    nb::object kinds = fields[1];
    return {.name = text,
            .arg = {.kinds = kinds.is_none() ? nb::object() : kinds,
                    .whole = nb::cast<bool>(fields[3]),
                    .planner = fields[2]},
            .plan_at = nb::cast<int>(fields[4]),
            .key = name};
}

// The members of `rows` (in the order of the argument table), owned by the
// capsule returned; they validate with the ParamChecker global of `scope`.
nb::object members(nb::handle rows, nb::handle scope) {
    std::vector<kelvo::Member> compiled;
    for (nb::handle row : nb::tuple(nb::borrow(rows))) compiled.push_back(member(row));
    return kelvo::owned_members(std::move(compiled), scope, kelvo::TableFrom::element);
}

void set_args(nb::handle self, nb::dict fields) {
    auto [rows, owner] = members_of(self);
    rows->set_args(self, fields);
}

void check_args(nb::handle self, nb::dict fields) {
    auto [rows, owner] = members_of(self);
    rows->check_args(self, fields);
}

// The checked plan of target.set_args(**fields), or None when the target's
// class runs no rows.
nb::object planned(nb::handle target, nb::dict fields) {
    nb::object plan = kelvo::planned(target, fields);
    return plan.is_valid() ? plan : nb::none();
}

// The argument table of `members` (see Members::table), as the class that
// owns them publishes it.
nb::tuple table(nb::handle members) { return nb::tuple(kelvo::members_in(members).table({})); }

// The keys that an adder checks: its element's id `name`, a text that must be
// given; they validate with the ParamChecker global of `scope`.
nb::object adding(const char *name, nb::handle scope) {
    return kelvo::owned_members({kelvo::id_key(name)}, scope, kelvo::TableFrom::rows);
}

// A copy of `fields`, validated against the argument table of `members`
// (see Members::check_keys), as a new dict: Python code that the checks run
// cannot change the values that they passed.
nb::object checked_keys(nb::handle members, nb::dict fields) {
    kelvo::CallFields call(fields);
    kelvo::members_in(members).check_keys(call.dict());
    return call.handed();
}

// ---- Construction ------------------------------------------------------------
// An info class's `__init__` is a constructor object: the one generic
// constructor, which reads its class's plan. A plan (made by infoelement.py
// from the class's rows) is a tuple (owner, where, parameters, globals, steps):
// `owner` names the constructor in binding errors ("X.__init__"), `where` the
// class in a failure's note, `parameters` the (name, default) pairs after
// `self`, `globals` the dict of the class's module, and each step (name,
// making, value, arguments) makes one field, in order. The plan is checked
// when the constructor is made; a call reads it unchanged, since tuples
// cannot change and the constructor, held by the call, holds its plan.

// How a step makes its field's value; the numbers are infoelement.py's.
enum Making : long {
    kConstant,     // `value` itself
    kParameter,    // the parameter of index `value`
    kNewList,      // a new empty list
    kNewDict,      // a new empty dict
    kCall,         // value(*arguments)
    kModuleName,   // the module's global named `value`, read at each call, (*arguments)
    kFromFields,   // value(self), from the fields made before
    kMakings,
};

enum PlanPart : Py_ssize_t { kOwner, kWhere, kParameters, kGlobals, kSteps, kPlanParts };
enum StepPart : Py_ssize_t { kName, kMaking, kValue, kArguments, kStepParts };

PyObject *item(PyObject *tuple, Py_ssize_t at) { return PyTuple_GET_ITEM(tuple, at); }

// Refuses with TypeError unless `value` is a tuple of `size` items (any
// size when negative).
void require_tuple(PyObject *value, Py_ssize_t size, const char *what) {
    if (!PyTuple_CheckExact(value) || (size >= 0 && PyTuple_GET_SIZE(value) != size))
        throw nb::type_error((std::string("a construction's ") + what + " must be a tuple" +
                              (size >= 0 ? " of " + std::to_string(size) : std::string()))
                                 .c_str());
}

void require_index(PyObject *value, Py_ssize_t count, const char *what) {
    if (!PyLong_CheckExact(value) || PyLong_AsSsize_t(value) < 0 ||
        PyLong_AsSsize_t(value) >= count) {
        PyErr_Clear();
        throw nb::value_error((std::string("a construction's ") + what + " is out of range").c_str());
    }
}

// Checks the whole of `plan` once, so that a call reads it unchecked.
void check_plan(PyObject *plan) {
    require_tuple(plan, kPlanParts, "plan");
    if (!PyUnicode_CheckExact(item(plan, kOwner)) || !PyUnicode_CheckExact(item(plan, kWhere)))
        throw nb::type_error("a construction's owner and class name must be str");
    PyObject *parameters = item(plan, kParameters);
    require_tuple(parameters, -1, "parameters");
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(parameters); ++i) {
        require_tuple(item(parameters, i), 2, "parameter");
        if (!PyUnicode_CheckExact(item(item(parameters, i), 0)))
            throw nb::type_error("a construction's parameter names must be str");
    }
    Py_ssize_t count = PyTuple_GET_SIZE(parameters);
    if (!PyDict_CheckExact(item(plan, kGlobals)))
        throw nb::type_error("a construction's globals must be a dict");
    require_tuple(item(plan, kSteps), -1, "steps");
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(item(plan, kSteps)); ++i) {
        PyObject *step = item(item(plan, kSteps), i);
        require_tuple(step, kStepParts, "step");
        if (!PyUnicode_CheckExact(item(step, kName)))
            throw nb::type_error("a construction step's field name must be a str");
        require_index(item(step, kMaking), kMakings, "making");
        long making = PyLong_AsLong(item(step, kMaking));
        if (making == kParameter) require_index(item(step, kValue), count, "parameter");
        if (making == kModuleName && !PyUnicode_CheckExact(item(step, kValue)))
            throw nb::type_error("a construction step's module name must be a str");
        PyObject *arguments = item(step, kArguments);
        require_tuple(arguments, -1, "arguments");
        for (Py_ssize_t a = 0; a < PyTuple_GET_SIZE(arguments); ++a) {
            require_tuple(item(arguments, a), 2, "argument");
            PyObject *is_parameter = item(item(arguments, a), 0);
            if (!PyBool_Check(is_parameter))
                throw nb::type_error("a construction argument is marked by a bool");
            if (is_parameter == Py_True)
                require_index(item(item(arguments, a), 1), count, "parameter");
        }
    }
}

// The maker that a step read from its module last, with the version of the
// module's dict then: while the dict keeps that version, which CPython 3.11
// changes with each change of the dict, the module still holds that maker.
struct Known {
    uint64_t version = 0;  // 0 knows none
    nb::object maker;
};

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
uint64_t version_of(PyObject *dict) { return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag; }
#else
uint64_t version_of(PyObject *) { return 0; }
#endif

// One argument of a maker: the parameter of index `parameter`, or else (when
// `parameter` is negative) `value`, which the plan holds.
struct Argument {
    Py_ssize_t parameter;
    PyObject *value;
};

// One step of a checked plan, read once; its objects are the plan's, which
// the constructor holds.
struct Step {
    PyObject *name;
    Making making;
    PyObject *value;
    Py_ssize_t parameter;  // a kParameter step's index
    std::vector<Argument> arguments;
    mutable Known known;  // a kModuleName step's maker, read last
};

// A checked plan, read once into what a call reads: its objects are the
// plan's, which the constructor holds.
struct Plan {
    PyObject *owner, *where, *parameters, *globals;
    std::vector<Step> steps;
};

Py_ssize_t index_of(PyObject *value) { return PyLong_AsSsize_t(value); }

Argument argument_of(PyObject *argument) {
    if (item(argument, 0) == Py_True) return {index_of(item(argument, 1)), nullptr};
    return {-1, item(argument, 1)};
}

Plan plan_of(PyObject *plan) {
    Plan read{item(plan, kOwner), item(plan, kWhere), item(plan, kParameters),
              item(plan, kGlobals), {}};
    PyObject *given = item(plan, kSteps);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(given); ++i) {
        PyObject *step = item(given, i);
        Step made{item(step, kName), Making(PyLong_AsLong(item(step, kMaking))),
                  item(step, kValue), -1, {}, {}};
        if (made.making == kParameter) made.parameter = index_of(made.value);
        PyObject *arguments = item(step, kArguments);
        for (Py_ssize_t a = 0; a < PyTuple_GET_SIZE(arguments); ++a)
            made.arguments.push_back(argument_of(item(arguments, a)));
        read.steps.push_back(std::move(made));
    }
    return read;
}

// The value of the module's global `name` as a function of the module reads
// it: the module's own, else the builtin of that name.
nb::object global_value(PyObject *globals, PyObject *name) {
    if (PyObject *found = PyDict_GetItemWithError(globals, name)) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    PyObject *builtins = PyEval_GetBuiltins();
    if (PyObject *found = builtins ? PyDict_GetItemWithError(builtins, name) : nullptr)
        return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw nb::python_error();
}

// The maker that a kModuleName step reads from its module now: the one it
// read last while the module's dict is unchanged, else read again (and
// known, when the module holds it).
nb::object module_maker(const Step &step, PyObject *globals) {
    uint64_t version = version_of(globals);
    if (version != 0 && step.known.version == version) return step.known.maker;
    nb::object maker = global_value(globals, step.value);
    if (version != 0 && version_of(globals) == version &&
        PyDict_GetItemWithError(globals, step.value) == maker.ptr()) {  // its own, unchanged
        Known replaced = std::exchange(step.known, Known{version, maker});  // let go after
    }
    PyErr_Clear();  // a failed second look leaves nothing known
    return maker;
}

// Held objects of one call, `size` of them: on the stack when few, as they
// mostly are, so that a call allocates nothing for them; only those `size`
// are made and let go.
class Held {
  public:
    explicit Held(Py_ssize_t size) : size_(size) {
        if (size > kFew) spilled_.resize(size_t(size));
        else std::fill_n(few_, size, nullptr);
    }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    ~Held() {
        if (size_ <= kFew)
            for (Py_ssize_t i = 0; i < size_; ++i) Py_XDECREF(few_[i]);
    }
    nb::handle operator[](Py_ssize_t at) const {
        return size_ > kFew ? nb::handle(spilled_[at]) : nb::handle(few_[at]);
    }
    void set(Py_ssize_t at, nb::object value) {
        if (size_ > kFew) spilled_[at] = std::move(value);
        else Py_XSETREF(few_[at], value.release().ptr());
    }

  private:
    static constexpr Py_ssize_t kFew = 8;
    Py_ssize_t size_;
    PyObject *few_[kFew];
    std::vector<nb::object> spilled_;
};

// The index of the parameter named `name`, or -1.
Py_ssize_t parameter_named(PyObject *parameters, PyObject *name) {
    Py_ssize_t size = PyTuple_GET_SIZE(parameters);
    for (Py_ssize_t i = 0; i < size; ++i)
        if (item(item(parameters, i), 0) == name) return i;
    for (Py_ssize_t i = 0; i < size; ++i)  // both exact str: compared without Python code
        if (PyUnicode_Compare(item(item(parameters, i), 0), name) == 0) return i;
    return -1;
}

// Whether the named values of a call (`kwnames`, after `count` positional
// ones in `given`) bind without fault, each into `values`, by names that
// compare without Python code (exact str); false leaves the binding, and its
// error, to the full binder.
bool named_bound(PyObject *parameters, PyObject *const *given, Py_ssize_t count,
                 PyObject *kwnames, Held &values) {
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
        if (!PyUnicode_CheckExact(item(kwnames, k))) return false;
        Py_ssize_t at = parameter_named(parameters, item(kwnames, k));
        if (at < count || values[at].is_valid()) return false;
        values.set(at, nb::borrow(given[count + k]));
    }
    return true;
}

// Binds as `bind` does, through the engine's binder, which names each fault
// of a call as Python does; `self` is a parameter as any other.
nb::object bind_fully(const Plan &plan, PyObject *const *args, Py_ssize_t count,
                      PyObject *kwnames, Held &values) {
    PyObject *parameters = plan.parameters;
    std::vector<kelvo::Param> params{{"self", nb::object()}};
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(parameters); ++i) {
        const char *name = PyUnicode_AsUTF8(item(item(parameters, i), 0));  // held by the plan
        if (!name) throw nb::python_error();
        params.push_back({name, nb::borrow(item(item(parameters, i), 1))});
    }
    kelvo::NamedValues named;
    for (Py_ssize_t i = 0; kwnames && i < PyTuple_GET_SIZE(kwnames); ++i)
        named.emplace_back(nb::borrow(item(kwnames, i)), nb::borrow(args[count + i]));
    std::string owner = nb::cast<std::string>(nb::handle(plan.owner));
    std::vector<nb::object> bound =
        kelvo::bind_values(owner.c_str(), params, args, size_t(count), named, 0);
    for (size_t i = 1; i < bound.size(); ++i) values.set(Py_ssize_t(i - 1), bound[i]);
    return bound[0];
}

// Binds the values of a call (`count` positional ones in `args`, the
// instance first, then the named ones of `kwnames`) as Python binds a plain
// function's, with Python's own errors: the parameters' into `values`; the
// instance, returned.
nb::object bind(const Plan &plan, PyObject *const *args, Py_ssize_t count, PyObject *kwnames,
                Held &values) {
    PyObject *parameters = plan.parameters;
    Py_ssize_t size = PyTuple_GET_SIZE(parameters);
    if (count >= 1 && count - 1 <= size) {
        PyObject *const *given = args + 1;
        for (Py_ssize_t i = 0; i < count - 1; ++i) values.set(i, nb::borrow(given[i]));
        if (!kwnames || named_bound(parameters, given, count - 1, kwnames, values)) {
            for (Py_ssize_t i = count - 1; i < size; ++i)
                if (!values[i].is_valid()) values.set(i, nb::borrow(item(item(parameters, i), 1)));
            return nb::borrow(args[0]);
        }
    }
    return bind_fully(plan, args, count, kwnames, values);
}

// maker(*arguments): each argument is held by `values` or by the plan
// while the maker runs.
nb::object called(nb::handle maker, const std::vector<Argument> &arguments, const Held &values) {
    constexpr size_t kFew = 8;
    size_t count = arguments.size();
    PyObject *few[kFew];
    std::vector<PyObject *> more(count > kFew ? count : 0);
    PyObject **given = count > kFew ? more.data() : few;
    for (size_t i = 0; i < count; ++i)
        given[i] = arguments[i].parameter < 0 ? arguments[i].value
                                              : values[arguments[i].parameter].ptr();
    PyObject *made = PyObject_Vectorcall(maker.ptr(), given, count, nullptr);
    if (!made) throw nb::python_error();
    return nb::steal(made);
}

// The new value that a maker of `step` makes for `self`.
nb::object made_by(const Step &step, nb::handle self, PyObject *globals, const Held &values) {
    PyObject *made;
    switch (step.making) {
    case kNewList: made = PyList_New(0); break;
    case kNewDict: made = PyDict_New(); break;
    case kCall: return called(step.value, step.arguments, values);
    case kModuleName: return called(module_maker(step, globals), step.arguments, values);
    default: made = PyObject_CallOneArg(step.value, self.ptr()); break;  // kFromFields
    }
    if (!made) throw nb::python_error();
    return nb::steal(made);
}

// Sets a new element's field as a plain assignment would: straight through
// the generic setter where the class has it, else through the class's own.
void assign(nb::handle self, const Step &step, nb::handle value) {
    int failed = Py_TYPE(self.ptr())->tp_setattro == PyObject_GenericSetAttr
                     ? PyObject_GenericSetAttr(self.ptr(), step.name, value.ptr())
                     : PyObject_SetAttr(self.ptr(), step.name, value.ptr());
    if (failed < 0) throw nb::python_error();
}

// Makes the field of `step`: a constant, held by the plan, or a parameter,
// held by `values`, as it is; else what the step makes.
void make_field(const Step &step, nb::handle self, PyObject *globals, const Held &values) {
    switch (step.making) {
    case kConstant: return assign(self, step, step.value);
    case kParameter: return assign(self, step, values[step.parameter]);
    default: return assign(self, step, made_by(step, self, globals, values));
    }
}

// Makes the fields of the new element `self` by `plan`. A failure names the
// field being made in a note.
void construct(const Plan &plan, nb::handle self, const Held &values) {
    for (const Step &step : plan.steps) {
        try {
            make_field(step, self, plan.globals, values);
        } catch (nb::python_error &error) {
            if (error.matches(PyExc_Exception)) {
                PyObject *note = PyUnicode_FromFormat("while making the field %U.%U",
                                                      plan.where, step.name);
                if (!note) throw nb::python_error();
                error.value().attr("add_note")(nb::steal(note));
            }
            throw;
        }
    }
}

// The constructor object: a method of the class (it binds as a function
// does) that CPython calls with the new instance first, making no bound
// method on the way.
struct Constructor {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *plan;
    Plan *read;  // the plan, read once; null once cleared
    PyObject *signature, *qualname, *module, *doc;
};

// Makes the fields of the new element args[0] by the plan of the
// constructor `callable`, from the call's values; None, or null with an error.
PyObject *constructed(PyObject *callable, PyObject *const *args, Py_ssize_t count,
                      PyObject *kwnames) {
    nb::object held = nb::borrow(callable);  // and so its plan
    auto *made = reinterpret_cast<Constructor *>(callable);
    try {
        if (!made->read) throw nb::type_error("this constructor was cleared by the collector");
        const Plan &plan = *made->read;
        Held values(PyTuple_GET_SIZE(plan.parameters));
        nb::object self = bind(plan, args, count, kwnames, values);
        construct(plan, self, values);
        Py_RETURN_NONE;
    } catch (nb::python_error &error) {
        error.restore();
    } catch (const nb::builtin_exception &error) {
        PyErr_SetString(error.type() == nb::exception_type::value_error ? PyExc_ValueError
                                                                         : PyExc_TypeError,
                        error.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

PyObject *call_constructor(PyObject *callable, PyObject *const *args, size_t nargsf,
                           PyObject *kwnames) {
    // Counted as a call that Python code makes: a maker that constructs
    // again (the class itself) recurses in C alone.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject *made_none = constructed(callable, args, PyVectorcall_NARGS(nargsf), kwnames);
    Py_LeaveRecursiveCall();
    return made_none;
}

PyObject *bind_constructor(PyObject *self, PyObject *instance, PyObject *) {
    if (!instance || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

int traverse_constructor(PyObject *self, visitproc visit, void *arg) {
    auto *made = reinterpret_cast<Constructor *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(made->plan);
    if (made->read)
        for (const Step &step : made->read->steps) Py_VISIT(step.known.maker.ptr());
    Py_VISIT(made->signature);
    Py_VISIT(made->qualname);
    Py_VISIT(made->module);
    return 0;
}

int clear_constructor(PyObject *self) {
    auto *made = reinterpret_cast<Constructor *>(self);
    // Let go before the plan that holds what it points to, and known as
    // cleared first: letting go of a maker may run Python code that calls
    // this constructor.
    delete std::exchange(made->read, nullptr);
    Py_CLEAR(made->plan);
    Py_CLEAR(made->signature);
    Py_CLEAR(made->qualname);
    Py_CLEAR(made->module);
    return 0;
}

void free_constructor(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    clear_constructor(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMemberDef constructor_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Constructor, vectorcall), READONLY, nullptr},
    {"__signature__", T_OBJECT, offsetof(Constructor, signature), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(Constructor, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(Constructor, module), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(Constructor, doc), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyObject *constructor_name(PyObject *, void *) { return PyUnicode_FromString("__init__"); }

// Pickled by reference, as a function is: the name of its class's method.
PyObject *reduce_constructor(PyObject *self, PyObject *) {
    PyObject *qualname = reinterpret_cast<Constructor *>(self)->qualname;
    if (!qualname) {
        PyErr_SetString(PyExc_TypeError, "this constructor was cleared by the collector");
        return nullptr;
    }
    return Py_NewRef(qualname);
}

PyMethodDef constructor_methods[] = {
    {"__reduce__", reduce_constructor, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef constructor_getset[] = {
    {"__name__", constructor_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot constructor_slots[] = {
    {Py_tp_call, (void *)PyVectorcall_Call},
    {Py_tp_descr_get, (void *)bind_constructor},
    {Py_tp_traverse, (void *)traverse_constructor},
    {Py_tp_clear, (void *)clear_constructor},
    {Py_tp_dealloc, (void *)free_constructor},
    {Py_tp_members, constructor_members},
    {Py_tp_getset, constructor_getset},
    {Py_tp_methods, constructor_methods},
    {0, nullptr},
};

PyType_Spec constructor_spec = {
    "velmora.kelvo._rowengine.Constructor", sizeof(Constructor), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,  // made by `constructor`
    constructor_slots};

// The type of constructor objects, made at load and kept for the process.
nb::handle constructor_type;

// The constructor of the class `qualname` of the module `module` that makes
// its fields by `plan`; `inspect` shows `signature`.
nb::object constructor(nb::handle plan, nb::handle signature, nb::handle qualname,
                       nb::handle module) {
    check_plan(plan.ptr());
    auto read = std::make_unique<Plan>(plan_of(plan.ptr()));
    auto *made = PyObject_GC_New(Constructor, (PyTypeObject *)constructor_type.ptr());
    if (!made) throw nb::python_error();
    made->vectorcall = call_constructor;
    made->plan = Py_NewRef(plan.ptr());
    made->read = read.release();
    made->signature = Py_NewRef(signature.ptr());
    made->qualname = Py_NewRef(qualname.ptr());
    made->module = Py_NewRef(module.ptr());
    made->doc = nullptr;
    PyObject_GC_Track(made);
    return nb::steal((PyObject *)made);
}

}  // namespace

KELVO_MODULE(_rowengine, m) {
    kelvo::param_checker();  // the package's own checker, taken as it loaded
    m.def("members", &members, nb::arg("rows"), nb::arg("scope"),
          "The members of a class's set_args rows, owned by the capsule returned.");
    m.def("set_args", &set_args, nb::arg("element"), nb::arg("fields"),
          "Checks every given value, then applies them, by the rows of the element's class.");
    m.def("check_args", &check_args, nb::arg("element"), nb::arg("fields"),
          "Raises what set_args would raise for these values; changes nothing.");
    m.def("planned", &planned, nb::arg("target"), nb::arg("fields"),
          "The checked changes of target.set_args(**fields), to be made by calling them; None "
          "when the target's class runs no rows.");
    constructor_type = PyType_FromSpec(&constructor_spec);  // kept for the process
    if (!constructor_type.is_valid()) throw nb::python_error();
    m.def("constructor", &constructor, nb::arg("plan"), nb::arg("signature"), nb::arg("qualname"),
          nb::arg("module"),
          "The constructor of an info class that makes its fields by its construction plan.");
    m.def("table", &table, nb::arg("members"),
          "The argument table of the members: (name, mandatory, kinds) of each key that it "
          "checks, in the order of its checks.");
    m.def("adding", &adding, nb::arg("name"), nb::arg("scope"),
          "The keys that an adder checks: the id `name` of its element, a text that must be "
          "given, validated with the ParamChecker of `scope`; owned by the capsule returned.");
    m.def("checked_keys", &checked_keys, nb::arg("members"), nb::arg("fields"),
          "A copy of the fields, validated against the argument table of the members, as a "
          "new dict.");
}
