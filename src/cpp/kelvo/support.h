// Small helpers shared by every extension module: imports, Python classes
// whose methods are C++ functions, and field access by name.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvo {

namespace nb = nanobind;

// `module.attr` of an importable module, e.g. import_attr("logging", "getLogger").
nb::object import_attr(const char *module, const char *attr);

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
    // The global `name`: a literal, or text that lives as long as the process
    // (names are looked up by their address, see `interned`).
    nb::object operator()(const char *name) const;
    // A new element of the bound class `name`, made without arguments.
    nb::object make(const char *name) const { return (*this)(name)(); }
    // The current time from the module's `get_time`.
    nb::object now() const { return (*this)("get_time")(); }

private:
    nb::handle scope_;
};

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

// Whether a C++ callable takes (self, **named values) and nothing else.
template <typename F, typename = void>
struct takes_only_named : std::false_type {};
template <typename R>
struct takes_only_named<R (*)(nb::handle, nb::kwargs)> : std::true_type {};
template <typename C, typename R>
struct takes_only_named<R (C::*)(nb::handle, nb::kwargs) const> : std::true_type {};
template <typename F>
struct takes_only_named<F, std::void_t<decltype(&F::operator())>>
    : takes_only_named<decltype(&F::operator())> {};

// Builds a Python class (`type(name, bases, namespace)`) whose namespace holds
// C++ functions that bind like Python methods, plus plain class attributes.
// Element classes are real Python classes, so Python subclasses, several bases,
// instance __dict__ fields and isinstance() all behave as in plain Python.
class ClassBuilder {
public:
    ClassBuilder(const char *name, const char *module, nb::tuple bases);
    ClassBuilder(const char *name, const char *module, nb::handle base)
        : ClassBuilder(name, module, nb::make_tuple(base)) {}

    // A method that takes only named values gets them as one dict (see
    // named_values_function).
    template <typename Func, typename... Extra>
    ClassBuilder &method(const char *name, Func &&f, const Extra &...extra) {
        if constexpr (takes_only_named<std::decay_t<Func>>::value) {
            auto inner = [f = std::forward<Func>(f)](nb::tuple args, nb::dict named) {
                return f(self_of(args), nb::borrow<nb::kwargs>(named));
            };
            namespace_[name] = as_method(
                named_values_function(name, nb::cpp_function(std::move(inner), nb::name(name))));
        } else {
            namespace_[name] =
                nb::cpp_function(std::forward<Func>(f), nb::name(name), nb::is_method(), extra...);
        }
        return *this;
    }

    // A method wrapped by log_it (velmora.kelvo.toplevel.decorators), as a
    // method decorated in a class body is.
    template <typename Func, typename... Extra>
    ClassBuilder &logged_method(const char *name, Func &&f, const Extra &...extra) {
        nb::object fn =
            nb::cpp_function(std::forward<Func>(f), nb::name(name), nb::is_method(), extra...);
        namespace_[name] = import_attr("velmora.kelvo.toplevel.decorators", "log_it")(fn);
        return *this;
    }

    // A function stored as a class attribute without method binding.
    template <typename Func, typename... Extra>
    ClassBuilder &staticmethod(const char *name, Func &&f, const Extra &...extra) {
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
// The interned str of a name given as a C string literal (or any text that
// lives as long as the process): made once per literal, so that setting and
// reading fields by name makes no str at each call.
nb::handle interned(const char *name);

// Sets a field by a literal name, through its interned str.
inline void set_field(nb::handle obj, const char *name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), interned(name).ptr(), value.ptr()) < 0)
        throw nb::python_error();
}
// Reads a field as it stands, for native code that only reads: a field that
// still holds a shared empty reads as the empty value it stands for (never to
// be changed), where Python's attribute read would first make it the
// element's own (see shared.h). Anything else reads as getattr does.
nb::object field(nb::handle obj, nb::handle name);
inline nb::object field(nb::handle obj, const char *name) { return field(obj, interned(name)); }

// The size of a log file, `get_file_size(path)`, or nothing when it cannot
// be measured. An ordinary error is logged as a warning on the logger named
// `warn_to`, when one is named; an interrupt or exit request passes out.
std::optional<nb::object> log_file_size(nb::handle get_file_size, nb::handle path,
                                        const char *warn_to = nullptr);

// Raises the exception instance `error` as a C++ nb::python_error.
[[noreturn]] void raise_error(nb::handle error);

// Like Python's hasattr: only AttributeError means "no such field"; any other
// error of the lookup passes out. A field that still holds a shared empty is
// found without being made the element's own.
bool has_field(nb::handle obj, const char *name);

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

// The bare class name of an object's type.
nb::str bare_type_name(nb::handle obj);

// The text, escaped already for an attribute value, with every tab, line feed
// and carriage return written as its character reference.
nb::str with_white_space_references(nb::handle text);

// One parameter of a Python-style signature; `fallback` null means required.
struct Param {
    const char *name;
    nb::object fallback;
};

// Binds positional and keyword arguments to `params` as Python does for a
// plain function signature, raising TypeError for a missing, repeated or
// unknown argument. `owner` names the callable in those messages.
std::vector<nb::object> bind_arguments(const char *owner, const std::vector<Param> &params,
                                       nb::args args, nb::kwargs kwargs);

}  // namespace kelvo
