// Implementation of the element-class helpers declared in element.h.
#include "kelvo/element.h"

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

nb::tuple row(const char *name, bool mandatory, nb::handle kinds, nb::handle valid_keys,
              nb::handle mand_keys) {
    nb::int_ flag(mandatory ? 1 : 0);
    if (mand_keys.is_valid())
        return nb::make_tuple(name, flag, kinds, valid_keys.is_valid() ? valid_keys : nb::none(),
                              mand_keys);
    if (valid_keys.is_valid()) return nb::make_tuple(name, flag, kinds, valid_keys);
    return nb::make_tuple(name, flag, kinds);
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

nb::list table(std::initializer_list<nb::tuple> rows) {
    nb::list result;
    for (const nb::tuple &r : rows) result.append(r);
    return result;
}

nb::handle param_checker() {
    // Imported once and kept for the life of the process.
    static nb::handle checker =
        import_attr("velmora.kelvo.utils.paramchecker", "ParamChecker").release();
    return checker;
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

}  // namespace

void validate(nb::handle table, nb::handle kwargs) {
    if (none_given(kwargs) && passes_empty(table)) return;
    if (!kwargs.is_valid()) return validate(table, nb::dict());
    nb::object validate_fn = param_checker().attr("validate");
    PyObject *args = PyTuple_Pack(1, table.ptr());
    if (!args) throw nb::python_error();
    nb::object call_args = nb::steal(args);
    PyObject *result = PyObject_Call(validate_fn.ptr(), args, kwargs.ptr());
    if (!result) throw nb::python_error();
    Py_DECREF(result);
}

nb::object kwarg(nb::handle kwargs, const char *name) {
    if (!kwargs.is_valid()) return nb::object();
    return dict_item(kwargs, interned(name));
}

void copy_present(nb::handle self, nb::handle table, nb::handle kwargs) {
    copy_present(self, table, kwargs, {});
}

void copy_present(nb::handle self, std::initializer_list<const char *> names, nb::handle kwargs) {
    for (const char *name : names)
        if (nb::object value = kwarg(kwargs, name); value.is_valid())
            set_field(self, name, value);
}

namespace {

bool listed(nb::handle name, const std::vector<const char *> &names) {
    for (const char *n : names)
        if (PyUnicode_CompareWithASCIIString(name.ptr(), n) == 0) return true;
    return false;
}

}  // namespace

void copy_present(nb::handle self, nb::handle table, nb::handle kwargs,
                  const std::vector<const char *> &in_attrs) {
    if (!kwargs.is_valid()) return;
    for (nb::handle r : table) {
        nb::handle name = nb::borrow<nb::tuple>(r)[0];
        nb::object value = dict_item(kwargs, name);
        if (!value.is_valid()) continue;
        if (listed(name, in_attrs))
            field(self, "attrs")[name] = value;
        else
            nb::setattr(self, name, value);
    }
}

void validated_set_args(nb::handle self, nb::handle table, nb::handle kwargs) {
    validated_set_args(self, table, kwargs, {});
}

void validated_set_args(nb::handle self, nb::handle table, nb::handle kwargs,
                        const std::vector<const char *> &in_attrs) {
    validate(table, kwargs);
    copy_present(self, table, kwargs, in_attrs);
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

bool names_parameter(const Constructor &constructor, PyObject *name) {
    for (const Param &param : constructor.params)
        if (PyUnicode_CompareWithASCIIString(name, param.name) == 0) return true;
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

// Binds a call of any shape, as Python binds a plain function's values;
// `held` keeps what the bound values refer to.
Given bind_call(const Constructor &constructor, PyObject *const *args, Py_ssize_t count,
                PyObject *kwnames, std::vector<nb::object> &held) {
    nb::tuple positional = nb::steal<nb::tuple>(PyTuple_New(count));
    for (Py_ssize_t i = 0; i < count; ++i)
        PyTuple_SET_ITEM(positional.ptr(), i, Py_NewRef(args[i]));
    nb::dict named = kwnames ? named_dict(args + count, kwnames) : nb::dict(), by_name;
    if (!constructor.takes_named) {
        std::swap(named, by_name);  // every named value must name a parameter
    } else {
        // The values that name a parameter leave the other named values.
        for (const Param &param : constructor.params) {
            nb::handle name = interned(param.name);
            if (nb::object value = dict_item(named, name); value.is_valid()) {
                by_name[name] = value;
                if (PyDict_DelItem(named.ptr(), name.ptr()) < 0) throw nb::python_error();
            }
        }
    }
    held = bind_arguments("__init__", constructor.params, nb::borrow<nb::args>(positional),
                          nb::borrow<nb::kwargs>(by_name));
    Given given;
    for (size_t i = 0; i < held.size(); ++i) given.values[i] = held[i];
    if (constructor.takes_named && nb::len(named) > 0) {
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
            given = bind_call(constructor, args, count, kwnames, held);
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

nb::object with_constructor(nb::object cls, Constructor constructor) {
    PyTypeObject *type = (PyTypeObject *)cls.ptr();
    constructors()[type] = new Constructor(std::move(constructor));  // kept, as the class is
    PyObject *descriptor = PyDescr_NewMethod(type, &construct_definition);
    if (!descriptor) throw nb::python_error();
    nb::setattr(cls, "__init__", nb::steal(descriptor));
    return cls;
}

void init_fields(nb::handle self, const std::vector<Field> &fields, nb::handle kwargs) {
    for (const Field &field : fields) {
        nb::object value = field.from_kwargs && kwargs.is_valid() ? dict_item(kwargs, field.key)
                                                                  : nb::object();
        if (!value.is_valid()) value = field.fallback();
        if (PyObject_SetAttr(self.ptr(), field.key.ptr(), value.ptr()) < 0)
            throw nb::python_error();
    }
}

void init_element(nb::handle self, const char *tag, const std::vector<Field> &fields,
                  nb::handle kwargs) {
    set_field(self, "tag", interned(tag));
    init_fields(self, fields, kwargs);
}

// A module's globals live as long as the process, so the fallbacks may refer
// to them.
Make new_element(const ModuleGlobals &globals, const char *cls) {
    return [&globals, cls] { return globals.make(cls); };
}

Make now(const ModuleGlobals &globals) {
    return [&globals] { return globals.now(); };
}

Field stamped(const char *name, const ModuleGlobals &globals) {
    return made_by(name, now(globals));
}

Field made_by(const char *name, Make make) { return {name, std::move(make), false}; }

Field fixed(const char *name, nb::handle value) { return made_by(name, always(value)); }

const FieldRows &kept_rows(FieldRows rows) {
    // Never destroyed: the rows hold Python objects, which must not be
    // released after the interpreter has ended.
    return *new FieldRows(std::move(rows));
}

void start_fields(nb::handle self, const FieldRows &rows) { init_fields(self, rows, nb::handle()); }

void set_runtime(nb::handle self) {
    set_field(self, "runtime", field(self, "stoptime") - field(self, "starttime"));
}

ClassBuilder element_class(const ElementClass &spec) {
    ClassBuilder builder(spec.name, spec.module, kelvonode_class());
    if (nb::object table = spec.args_table; table.is_valid()) {
        param_checker();  // loads with the module that validates
        builder.method("set_args",
                       [table, in_attrs = spec.in_attrs](nb::handle self, nb::kwargs kwargs) {
                           validated_set_args(self, table, kwargs, in_attrs);
                       });
        with_checker(builder, table);
    }
    return builder;
}

namespace {

// What the common element constructor sets, kept for the process.
struct ElementShape {
    const char *tag;
    std::vector<Field> fields;
};

void construct_element(const void *data, nb::handle self, const Given &given) {
    const auto &shape = *static_cast<const ElementShape *>(data);
    init_element(self, shape.tag, shape.fields, given.named.dict);
}

}  // namespace

nb::object build_element(ClassBuilder &builder, nb::module_ &m, const ElementClass &spec) {
    auto *shape = new ElementShape{spec.tag, spec.fields};
    return with_constructor(builder.build(m),
                            {{}, spec.takes == Takes::keywords, &construct_element, shape});
}

ClassBuilder &with_checker(ClassBuilder &builder, nb::handle table) {
    return builder.method("check_args", [table = nb::borrow(table)](nb::handle, nb::kwargs kwargs) {
        validate(table, kwargs);
    });
}

nb::object define_element(nb::module_ &m, const char *doc, const ElementClass &spec) {
    ClassBuilder builder = element_class(spec);
    builder.attr("__doc__", nb::str(doc));
    return build_element(builder, m, spec);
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
void init_named_entry(nb::handle self, const char *tag, nb::handle kwargs) {
    set_field(self, "tag", interned(tag));
    nb::dict attrs;
    attrs["name"] = nb::str("");
    nb::object given = kwarg(kwargs, "attrs");
    if (given.is_valid() && holds(given, "name")) attrs["name"] = given["name"];
    set_field(self, "attrs", attrs);
    nb::object value = kwarg(kwargs, "value");
    set_field(self, "value", value.is_valid() ? value : nb::str(""));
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

void construct_named_entry(const void *tag, nb::handle self, const Given &given) {
    init_named_entry(self, static_cast<const char *>(tag), given.named.dict);
}

}  // namespace

nb::object define_named_entry(nb::module_ &m, const char *name, const char *module,
                              const char *tag, const char *doc) {
    nb::object args_table =
        table({optional("name", builtin_kind("str")), optional("value", builtin_kind("str"))});
    ClassBuilder builder =
        element_class({name, module, tag, {}, Takes::keywords, args_table, {"name"}});
    builder.attr("__doc__", nb::str(doc));
    return with_constructor(with_renderer<&render_named_entry>(builder).build(m),
                            {{}, true, &construct_named_entry, tag});
}

}  // namespace kelvo
