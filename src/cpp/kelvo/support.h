// Small helpers shared by every extension module: imports, Python classes
// whose methods are C++ functions, and field access by name.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvo {

namespace nb = nanobind;

// `module.attr` of an importable module, e.g. import_attr("logging", "getLogger").
nb::object import_attr(const char *module, const char *attr);
// A class or function that modules share, by name, from where it lives: each
// one's home is declared once, in support.cpp. A name without a home is a
// logic error.
nb::object shared_global(const char *name);

// The state of one extension module: the module object, from which its
// globals (get_time, the imported classes) are read at each call, as Python
// reads module globals, so that a test can replace them. It is the one owner
// of the module's state: it holds a reference of its own for the life of the
// process, because the module's classes and functions outlive its entry in
// sys.modules. Every module that reads its globals keeps exactly one, bound
// first thing at load.
class ModuleGlobals {
public:
    void bind(nb::module_ &scope);
    // The global `name`, read through its interned str (see `interned`).
    nb::object operator()(const char *name) const;
    // A new element of the bound class `name`, made without arguments.
    nb::object make(const char *name) const { return (*this)(name)(); }
    // The current time from the module's `get_time`.
    nb::object now() const { return (*this)("get_time")(); }
    // The module bound.
    nb::handle scope() const { return scope_; }

private:
    nb::handle scope_;
};

// Defines the extension module `name` as NB_MODULE does, with a body that runs
// once per process. The classes that it makes and the native state that it
// sets up belong to the process: run again, when the module is imported anew
// after it left sys.modules, the body would make new classes and repoint that
// state while elements of the first classes live on. Such an import gets the
// module of the first run instead. A subinterpreter's import is refused with
// ImportError (see refuse_subinterpreter).
#define KELVO_MODULE(name, variable)                                      \
    static void kelvo_module_body_##name(nanobind::module_ &);            \
    NB_MODULE(name, variable) {                                           \
        static nanobind::handle loaded;                                   \
        ::kelvo::refuse_subinterpreter(#name);                            \
        if (::kelvo::hand_back_loaded(loaded, variable)) return;          \
        kelvo_module_body_##name(variable);                               \
        loaded = nanobind::handle(variable).inc_ref();                    \
    }                                                                     \
    static void kelvo_module_body_##name(nanobind::module_ &variable)

// Raises ImportError for the module `name` unless the main interpreter loads
// it. The process's classes and native state are the main interpreter's:
// a subinterpreter that shared them would clear them as it ends.
void refuse_subinterpreter(const char *name);

// When `loaded` holds the module of an earlier run, puts it in sys.modules
// under the name of `module`, being made, so that the import that is making
// `module` hands back the loaded one; true then.
bool hand_back_loaded(nb::handle loaded, nb::handle module);

// The function `name` of the package module `module`, as the package defines
// it, kept for the process, for native fast paths that give its answers; a
// null handle when what stands there was put in by someone else (its module
// or qualified name differ). A fast path applies only while the function read
// at the call is this one.
nb::handle own_function(const char *module, const char *name);

// A function that hands the values of each call to `inner(args, named)`: its
// positional values as a tuple and its named values as a dict of their own.
// Named values never reach a nanobind function as keyword names, which
// nanobind interns: CPython 3.12 keeps interned texts for good, so a name that
// a client sent would stay for the life of the server.
nb::object named_values_function(const char *name, nb::handle inner);

// The parameter types of a C++ callable, as a tuple type.
template <typename F, typename = void>
struct parameters_of {
    using type = void;
};
template <typename R, typename... A>
struct parameters_of<R (*)(A...)> {
    using type = std::tuple<A...>;
};
template <typename C, typename R, typename... A>
struct parameters_of<R (C::*)(A...) const> {
    using type = std::tuple<A...>;
};
template <typename F>
struct parameters_of<F, std::void_t<decltype(&F::operator())>>
    : parameters_of<decltype(&F::operator())> {};

// Whether a C++ callable takes exactly these parameters.
template <typename F, typename... A>
constexpr bool takes = std::is_same_v<typename parameters_of<F>::type, std::tuple<A...>>;

// Whether a C++ callable's last parameter takes the named values of a call.
template <typename F, typename Parameters = typename parameters_of<F>::type>
constexpr bool ends_with_named = false;
template <typename F, typename... A>
constexpr bool ends_with_named<F, std::tuple<A...>> =
    sizeof...(A) > 0 && std::is_same_v<std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>,
                                        nb::kwargs>;

// One parameter of a Python-style signature; `fallback` null means required.
struct Param {
    const char *name;
    nb::object fallback;
};

// The instance of a method's call from its positional values, and the
// values after it.
nb::handle first_of(nb::tuple args);
nb::tuple rest_of(nb::tuple args);

// The value of `leading` in a call of `owner`, whose positional values
// `args` are the instance and at most one more: that one, or the named value
// of its name, which leaves `named`; its fallback when neither is given.
nb::object take_leading(const char *owner, const Param &leading, nb::tuple args, nb::dict named);

// Builds a Python class (`type(name, bases, namespace)`) whose namespace holds
// C++ functions that bind like Python methods, plus plain class attributes.
// Element classes are real Python classes, so Python subclasses, several bases,
// instance __dict__ fields and isinstance() all behave as in plain Python.
class ClassBuilder {
public:
    ClassBuilder(const char *name, const char *module, nb::tuple bases);
    ClassBuilder(const char *name, const char *module, nb::handle base)
        : ClassBuilder(name, module, nb::make_tuple(base)) {}

    // A method that takes named values gets them as one dict (see
    // named_values_function): one that takes (self, **named), (self, *args,
    // **named), or (self, value, **named) with the Param of that value as its
    // one extra.
    template <typename Func, typename... Extra>
    ClassBuilder &method(const char *name, Func &&f, const Extra &...extra) {
        using F = std::decay_t<Func>;
        if constexpr (takes<F, nb::handle, nb::kwargs>) {
            return named_method(name, [f = std::forward<Func>(f)](nb::tuple args, nb::dict named) {
                return f(self_of(args), nb::borrow<nb::kwargs>(named));
            });
        } else if constexpr (takes<F, nb::handle, nb::args, nb::kwargs>) {
            return named_method(name, [f = std::forward<Func>(f)](nb::tuple args, nb::dict named) {
                return f(first_of(args), nb::borrow<nb::args>(rest_of(args)),
                         nb::borrow<nb::kwargs>(named));
            });
        } else if constexpr (takes<F, nb::handle, nb::handle, nb::kwargs>) {
            static_assert(sizeof...(Extra) == 1 && (std::is_same_v<Extra, Param> && ...),
                          "the value before the named values is named by its Param");
            return named_method(name, [name, f = std::forward<Func>(f),
                                       leading = Param(extra...)](nb::tuple args, nb::dict named) {
                nb::object value = take_leading(name, leading, args, named);
                return f(first_of(args), value, nb::borrow<nb::kwargs>(named));
            });
        } else {
            static_assert(!ends_with_named<F>, "named values reach a method only as one dict");
            namespace_[name] =
                nb::cpp_function(std::forward<Func>(f), nb::name(name), nb::is_method(), extra...);
            return *this;
        }
    }

    // A method wrapped by log_it (velmora.kelvo.toplevel.decorators), as a
    // method decorated in a class body is.
    template <typename Func, typename... Extra>
    ClassBuilder &logged_method(const char *name, Func &&f, const Extra &...extra) {
        static_assert(!ends_with_named<std::decay_t<Func>>, "a logged method takes no named values");
        nb::object fn =
            nb::cpp_function(std::forward<Func>(f), nb::name(name), nb::is_method(), extra...);
        namespace_[name] = shared_global("log_it")(fn);
        return *this;
    }

    // A function stored as a class attribute without method binding.
    template <typename Func, typename... Extra>
    ClassBuilder &staticmethod(const char *name, Func &&f, const Extra &...extra) {
        static_assert(!ends_with_named<std::decay_t<Func>>, "a static method takes no named values");
        nb::object fn = nb::cpp_function(std::forward<Func>(f), nb::name(name), extra...);
        namespace_[name] = import_attr("builtins", "staticmethod")(fn);
        return *this;
    }

    ClassBuilder &attr(const char *name, nb::handle value) {
        namespace_[name] = value;
        return *this;
    }

    // The class of the class (`type` unless set).
    ClassBuilder &metaclass(nb::handle meta) {
        meta_ = nb::borrow(meta);
        return *this;
    }

    // Creates the class and binds it as `name` in `scope` (the module).
    nb::object build(nb::module_ &scope);
    // Creates the class without binding it anywhere.
    nb::object make() const;

private:
    // Adds `inner(args, named)` as the method `name`.
    template <typename Inner>
    ClassBuilder &named_method(const char *name, Inner &&inner) {
        namespace_[name] = as_method(named_values_function(
            name, nb::cpp_function(std::forward<Inner>(inner), nb::name(name))));
        return *this;
    }
    // The instance of a method that takes no positional values.
    static nb::handle self_of(nb::tuple args);
    // Binds `function` like a Python function: through an instance, a method.
    static nb::object as_method(nb::handle function);

    nb::str name_;
    nb::tuple bases_;
    nb::dict namespace_;
    nb::object meta_;
};

// Adds each method of `methods` (ended by an entry without a name; kept for
// the process) to the built class `cls` as a method descriptor, as a native
// type's own methods are: calls of those are the cheapest from Python.
void add_method_descriptors(nb::handle cls, PyMethodDef *methods);

// A method without arguments of such a table, made of `body(self)`: a C++
// error becomes the Python error it carries.
template <nb::object (*body)(nb::handle)>
PyObject *method_without_arguments(PyObject *self, PyObject *) {
    try {
        return body(self).release().ptr();
    } catch (nb::python_error &error) {
        error.restore();
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

// `mapping[key]` of a dict, or a null object when the key is absent; an
// error of the lookup (a key whose hash or comparison fails) passes out.
nb::object dict_item(nb::handle mapping, nb::handle key);

// True when `obj` has the named field: on the instance or as a class default.
// The interned str of the text `name`: made once per literal, so that
// setting and reading fields by name makes no str at each call. A name from a
// buffer gets the str of the text it holds at the call, whatever it held
// before; every text asked for is kept for the process, so a name that a
// client sent never comes here.
nb::handle interned(const char *name);

// Makes plain dicts that hold the same keys, in the same order, and share one
// table of those keys (the interpreter's key-sharing instance dicts): about
// half the size of a dict of its own. Each dict is the instance dict of a
// carrier object of a class of its own, made for it and dropped; a dict that
// later takes other keys gets a table of its own as any dict does. A dict that
// is not provably the dropped carrier's alone (Python code gave the class a
// descriptor) is replaced by a plain one, so no two callers ever share one.
// Kept for the process, as the class is.
class KeySharingDicts {
public:
    KeySharingDicts(const char *carrier, const char *module);
    // A new dict holding `values` under `keys` (literal names), in order.
    nb::dict make(std::initializer_list<const char *> keys,
                  std::initializer_list<nb::handle> values) const;

private:
    nb::handle carrier_;
};

// Sets a field by a literal name, through its interned str.
inline void set_field(nb::handle obj, const char *name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), interned(name).ptr(), value.ptr()) < 0)
        throw nb::python_error();
}
// Reads a field as getattr does.
inline nb::object field(nb::handle obj, nb::handle name) { return nb::getattr(obj, name); }
inline nb::object field(nb::handle obj, const char *name) { return field(obj, interned(name)); }

// The size of a log file, `get_file_size(path)`, or nothing when it cannot
// be measured. An ordinary error is logged as a warning on the logger named
// `warn_to`, when one is named; an interrupt or exit request passes out.
std::optional<nb::object> log_file_size(nb::handle get_file_size, nb::handle path,
                                        const char *warn_to = nullptr);

// Raises the exception instance `error` as a C++ nb::python_error.
[[noreturn]] void raise_error(nb::handle error);

// The field `name` of `obj`, or a null object when it has none: as getattr,
// where only AttributeError means "no such field" and any other error of the
// lookup passes out. An absent field of a plain instance raises nothing to
// clear.
nb::object optional_field(nb::handle obj, nb::handle name);
// Like Python's hasattr, by optional_field.
bool has_field(nb::handle obj, const char *name);

// int(value).
inline nb::object as_int(nb::handle value) {
    PyObject *number = PyNumber_Long(value.ptr());
    if (!number) throw nb::python_error();
    return nb::steal(number);
}

// The truth of a value, as Python's `if value:` takes it.
inline bool truthy(nb::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw nb::python_error();
    return truth == 1;
}

// Text form (str) and printable form (repr) of any value.
inline nb::str text_form(nb::handle value) { return nb::str(value); }
nb::str printable_form(nb::handle value);
// The printable form with what is nested deeper than `shown_levels` (at most
// 100) written as "...": it fails on no depth.
nb::str printable_form(nb::handle value, int shown_levels);
// How much of a value the printable form shows: of a text or bytes value,
// the first `text` characters or bytes, then its length; of the whole form,
// the first `whole` bytes (of UTF-8), then where it was cut.
struct FormBounds {
    size_t text = SIZE_MAX;
    size_t whole = SIZE_MAX;
};
// The printable form within `bounds`, nested to `shown_levels` (-1: any).
nb::str printable_form(nb::handle value, int shown_levels, const FormBounds &bounds);

// How much of a text a log record shows: the first kLoggedTextChars
// characters, then its length, as the printable form within FormBounds
// shows a long text.
inline constexpr size_t kLoggedTextChars = 1000;
// The text form of `value` as a log record shows it.
nb::str logged_text(nb::handle value);

// The bare class name of an object's type.
nb::str bare_type_name(nb::handle obj);

// The text, escaped already for an attribute value, with every tab, line feed
// and carriage return written as its character reference.
nb::str with_white_space_references(nb::handle text);

// Named values, each name and value held.
using NamedValues = std::vector<std::pair<nb::object, nb::object>>;

// Binds a call's values to `params` as Python binds a plain function's: the
// `count` values of `positional`, then the `named` ones, raising Python's own
// TypeError for a missing, repeated or unknown argument or a value too many.
// `owner` names the callable in those messages ("TrialStage.__init__"), which
// count an instance before the values that `params` leave out (`instance` 1,
// a method's `self`) or hold (0). The values are bound in a vector of the
// call's own: Python code that a name's `__eq__` or an allocation runs reaches
// no container of the call's values. The caller holds `positional`.
std::vector<nb::object> bind_values(const char *owner, const std::vector<Param> &params,
                                    PyObject *const *positional, size_t count,
                                    const NamedValues &named, size_t instance = 1);

// Binds positional and keyword arguments to `params` as `bind_values` does
// for a method's signature `(self, params...)`.
std::vector<nb::object> bind_arguments(const char *owner, const std::vector<Param> &params,
                                       nb::args args, nb::kwargs kwargs);

}  // namespace kelvo
