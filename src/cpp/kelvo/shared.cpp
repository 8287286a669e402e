// Implementation of the shared empties and the shared-field descriptor declared in shared.h.
#include "kelvo/shared.h"

#include "kelvo/render.h"

namespace kelvo {

namespace {

const char *const kBaseModule = "velmora.kelvo.toplevel.kelvonode";

// A shared empty: it holds the plain value it stands for, which no Python code
// can reach (the type has no attributes, methods or traversal), and nothing
// can change it.
struct SharedEmpty {
    PyObject_HEAD PyObject *value;
};

// The data descriptor of a field that may start shared: `empty` is what a
// new element of the class starts with.
struct SharedField {
    PyObject_HEAD PyObject *name;
    PyObject *empty;
};

// The types live in the base module; every other module reads them there once,
// so that all modules share the same types and the same empties.
struct SharedTypes {
    PyTypeObject *empty = nullptr, *field = nullptr;
    PyTypeObject *aside = nullptr;  // the type a descriptor takes while it steps aside
    nb::handle empty_list, empty_mapping;
    nb::handle defaults;  // shared empty of a new element, by element class
};

SharedTypes loaded;

const SharedTypes &types() {
    if (!loaded.empty) {
        nb::module_ base = nb::module_::import_(kBaseModule);
        // Kept for the life of the process, as the base module is.
        loaded.empty = (PyTypeObject *)nb::object(base.attr("SharedEmpty")).release().ptr();
        loaded.field = (PyTypeObject *)nb::object(base.attr("SharedField")).release().ptr();
        loaded.aside = (PyTypeObject *)nb::object(base.attr("_SharedFieldAside")).release().ptr();
        loaded.empty_list = nb::object(base.attr("_shared_empty_list")).release();
        loaded.empty_mapping = nb::object(base.attr("_shared_empty_mapping")).release();
        loaded.defaults = nb::object(base.attr("_shared_defaults")).release();
    }
    return loaded;
}

bool is_empty(PyObject *value) { return Py_TYPE(value) == types().empty; }

SharedField *as_field(PyObject *declared) {
    return declared && Py_TYPE(declared) == types().field ? (SharedField *)declared : nullptr;
}

nb::object checked(PyObject *result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// The instance dict, without passing through the class's `__dict__`.
nb::dict instance_dict(nb::handle element) {
    return nb::borrow<nb::dict>(checked(PyObject_GenericGetDict(element.ptr(), nullptr)));
}

nb::object own_copy(nb::handle element);

// A copy of a field value of a shared element that the copy may own: lists and
// mappings copied, elements copied the same way, shared empties kept (the
// copy's class declares them), anything else (immutable) as it is.
nb::object copied(nb::handle value) {
    PyObject *v = value.ptr();
    if (PyList_CheckExact(v)) return checked(PySequence_List(v));
    if (PyDict_CheckExact(v)) return checked(PyDict_Copy(v));
    if (!is_empty(v) && is_element(value)) return own_copy(value);
    return nb::borrow(value);
}

nb::object own_copy(nb::handle element) {
    nb::object copy = nb::handle((PyObject *)&PyBaseObject_Type)
                          .attr("__new__")(nb::handle((PyObject *)Py_TYPE(element.ptr())));
    for (auto [name, value] : instance_dict(element))
        if (PyObject_SetAttr(copy.ptr(), name.ptr(), copied(value).ptr()) < 0)
            throw nb::python_error();
    return copy;
}

// A fresh own value equal to what the shared empty stands for.
nb::object fresh(nb::handle empty) { return copied(((SharedEmpty *)empty.ptr())->value); }

// The value `value` read from a field, made the element's own first when it is
// a shared empty. The own value is stored only if the field still holds the
// shared empty afterwards: making it may run other code (a finalizer, another
// thread) that stores first, and whatever was stored then is the answer.
template <typename Read, typename Write>
nb::object made_own(nb::object value, Read &&read, Write &&write) {
    while (value.is_valid() && is_empty(value.ptr())) {
        nb::object own = fresh(value);
        nb::object now = read();
        if (now.is(value)) {
            write(own);
            return own;
        }
        value = now;
    }
    return value;
}

// --- A shared field's own storage, past its descriptor ----------------------

// The descriptor steps aside for one generic read or write: it takes the type
// of a plain class attribute, so that Python's generic attribute access
// reaches the element's own storage (the object's inline values) without
// building its instance dict, which on CPython 3.11 and 3.12 would slow every
// later read of the element's fields. No Python code runs meanwhile: no
// collection starts, and a value that a write drops is released afterwards.
class SteppedAside {
public:
    explicit SteppedAside(SharedField *field) : field_(field), collecting_(PyGC_Disable()) {
        Py_SET_TYPE((PyObject *)field_, types().aside);
    }
    ~SteppedAside() {
        Py_SET_TYPE((PyObject *)field_, types().field);
        if (collecting_) PyGC_Enable();
    }
    SteppedAside(const SteppedAside &) = delete;
    SteppedAside &operator=(const SteppedAside &) = delete;

private:
    SharedField *field_;
    int collecting_;
};

// What the element stores for the field that `field` declares (the class's
// own lookup of its name); null when it stores nothing.
nb::object stored(nb::handle element, SharedField *field) {
    PyObject *value;
    {
        SteppedAside aside(field);
        value = PyObject_GenericGetAttr(element.ptr(), field->name);
    }
    if (!value) throw nb::python_error();
    // A class attribute without `__get__` reads as itself when the instance has none.
    if (value == (PyObject *)field) {
        Py_DECREF(value);
        return nb::object();
    }
    return nb::steal(value);
}

// Stores `value` for the field, or removes it for a null `value`.
void store(nb::handle element, SharedField *field, nb::handle value) {
    nb::object dropped = stored(element, field);  // released once the descriptor is back
    int status;
    {
        SteppedAside aside(field);
        status = PyObject_GenericSetAttr(element.ptr(), field->name, value.ptr());
    }
    if (status < 0) throw nb::python_error();
}

// The element's own value of the field, or null when it stores none.
nb::object own_value(nb::handle element, SharedField *field) {
    return made_own(
        stored(element, field), [&] { return stored(element, field); },
        [&](nb::handle own) { store(element, field, own); });
}

// The declaration that the element's class finds first for `name`, when it
// is a shared field; else null.
SharedField *declaration_first(nb::handle element, nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) return nullptr;
    return as_field(_PyType_Lookup(Py_TYPE(element.ptr()), name.ptr()));
}

// The same for native readers, which read past the descriptor only where the
// class reads attributes plainly: any other class is asked.
SharedField *plain_declaration(nb::handle element, nb::handle name) {
    return reads_fields_plainly(Py_TYPE(element.ptr())) ? declaration_first(element, name)
                                                        : nullptr;
}

// A class's own namespace.
nb::dict class_namespace(PyTypeObject *type) {
#if PY_VERSION_HEX >= 0x030C0000
    return nb::steal<nb::dict>(PyType_GetDict(type));
#else
    return nb::borrow<nb::dict>(type->tp_dict);
#endif
}

// An entry of a class's own namespace, or null.
nb::object class_entry(PyTypeObject *type, nb::handle name) {
    return dict_item(class_namespace(type), name);
}

// What a plain class would give for `name` when the instance has no field of
// that name: the class attribute that the shared field's declaration hides
// (KelvoNode's default `attrs`, say), bound as attributes are; else
// AttributeError.
nb::object hidden_default(nb::handle element, SharedField *declared) {
    PyTypeObject *type = Py_TYPE(element.ptr());
    bool past = false;
    for (nb::handle cls : nb::borrow<nb::tuple>(type->tp_mro)) {
        nb::object entry = class_entry((PyTypeObject *)cls.ptr(), declared->name);
        if (!entry.is_valid()) continue;
        if (!past) {
            past = entry.ptr() == (PyObject *)declared;
            continue;
        }
        if (descrgetfunc get = Py_TYPE(entry.ptr())->tp_descr_get)
            return checked(get(entry.ptr(), element.ptr(), (PyObject *)type));
        return entry;
    }
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", type->tp_name,
                 declared->name);
    throw nb::python_error();
}

// --- The shared-field descriptor --------------------------------------------

template <typename Body>
PyObject *guarded(Body &&body) {
    try {
        return body().release().ptr();
    } catch (nb::python_error &error) {
        error.restore();
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

PyObject *field_get(PyObject *self, PyObject *element, PyObject *) {
    if (!element) return Py_NewRef(self);
    return guarded([&] {
        SharedField *declared = (SharedField *)self;
        if (declaration_first(element, declared->name) != declared)
            return checked(PyObject_GenericGetAttr(element, declared->name));
        nb::object value = own_value(element, declared);
        return value.is_valid() ? value : hidden_default(element, declared);
    });
}

int field_set(PyObject *self, PyObject *element, PyObject *value) {
    SharedField *declared = (SharedField *)self;
    PyObject *done = guarded([&] {
        if (declaration_first(element, declared->name) != declared) {
            if (PyObject_GenericSetAttr(element, declared->name, value) < 0)
                throw nb::python_error();
        } else {
            store(element, declared, value);
        }
        return nb::none();
    });
    if (!done) return -1;
    Py_DECREF(done);
    return 0;
}

void field_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    Py_XDECREF(((SharedField *)self)->name);
    Py_XDECREF(((SharedField *)self)->empty);
    type->tp_free(self);
    Py_DECREF(type);
}

void empty_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    Py_XDECREF(((SharedEmpty *)self)->value);
    type->tp_free(self);
    Py_DECREF(type);
}

nb::object make_type(PyType_Spec &spec) { return checked(PyType_FromSpec(&spec)); }

nb::object make_empty_type() {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, (void *)&empty_dealloc},
        {Py_tp_doc, (void *)"What a field that many elements share starts with; nothing can "
                            "change it, and reading the field gives an own value."},
        {0, nullptr}};
    static PyType_Spec spec = {"velmora.kelvo.toplevel.kelvonode.SharedEmpty", sizeof(SharedEmpty),
                               0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return make_type(spec);
}

nb::object make_field_type() {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, (void *)&field_dealloc},
        {Py_tp_descr_get, (void *)&field_get},
        {Py_tp_descr_set, (void *)&field_set},
        {Py_tp_doc, (void *)"A field that may start shared: reading it gives the element's "
                            "own value."},
        {0, nullptr}};
    static PyType_Spec spec = {"velmora.kelvo.toplevel.kelvonode.SharedField", sizeof(SharedField),
                               0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return make_type(spec);
}

// The type of a shared field's descriptor while it steps aside: a plain
// class attribute, neither read nor written through.
nb::object make_aside_type() {
    static PyType_Slot slots[] = {{Py_tp_dealloc, (void *)&field_dealloc}, {0, nullptr}};
    static PyType_Spec spec = {"velmora.kelvo.toplevel.kelvonode._SharedFieldAside",
                               sizeof(SharedField), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return make_type(spec);
}

nb::object new_instance(PyTypeObject *type) {
    PyObject *made = type->tp_alloc(type, 0);
    if (!made) throw nb::python_error();
    return nb::steal(made);
}

nb::object make_empty(nb::handle value) {
    nb::object made = new_instance(types().empty);
    ((SharedEmpty *)made.ptr())->value = nb::borrow(value).release().ptr();
    return made;
}

nb::object make_field(nb::handle name, nb::handle empty) {
    if (!is_empty(empty.ptr())) throw nb::type_error("a shared field starts with a shared empty");
    nb::object made = new_instance(types().field);
    PyObject *text = nb::str(name).release().ptr();
    PyUnicode_InternInPlace(&text);
    ((SharedField *)made.ptr())->name = text;
    ((SharedField *)made.ptr())->empty = nb::borrow(empty).release().ptr();
    return made;
}

// The shared-field declaration of `name` along the element's classes, past
// whatever a subclass put before it; null when there is none.
SharedField *declaration(nb::handle element, nb::handle name) {
    for (nb::handle cls : nb::borrow<nb::tuple>(Py_TYPE(element.ptr())->tp_mro))
        if (SharedField *declared = as_field(class_entry((PyTypeObject *)cls.ptr(), name).ptr()))
            return declared;
    return nullptr;
}

// Makes every field of the element that holds a shared empty its own.
void own_all(nb::handle element) {
    nb::dict fields = instance_dict(element);
    nb::list held;
    for (auto [name, value] : fields)
        if (is_empty(value.ptr())) held.append(name);
    for (nb::handle name : held)
        made_own(
            dict_item(fields, name), [&] { return dict_item(fields, name); },
            [&](nb::handle own) {
                if (PyDict_SetItem(fields.ptr(), name.ptr(), own.ptr()) < 0)
                    throw nb::python_error();
            });
}

nb::object own_dict(nb::handle element) {
    own_all(element);
    return instance_dict(element);
}

void replace_dict(nb::handle element, nb::handle fields) {
    if (PyObject_GenericSetDict(element.ptr(), fields.ptr(), nullptr) < 0) throw nb::python_error();
}

nb::object own_state(nb::handle element) {
    own_all(element);
    return nb::handle((PyObject *)&PyBaseObject_Type).attr("__getstate__")(element);
}

nb::list held_shared(nb::handle element) {
    nb::list names;
    for (nb::handle cls : nb::borrow<nb::tuple>(Py_TYPE(element.ptr())->tp_mro)) {
        for (auto [name, entry] : class_namespace((PyTypeObject *)cls.ptr())) {
            SharedField *declared = as_field(entry.ptr());
            if (!declared || declaration_first(element, name) != declared) continue;
            nb::object value = stored(element, declared);
            if (value.is_valid() && is_empty(value.ptr())) names.append(name);
        }
    }
    return names;
}

void declare_shared(nb::handle cls, nb::kwargs defaults) {
    for (auto [name, value] : defaults)
        nb::setattr(cls, name, make_field(name, shared_empty(copied(value))));
}

void start_shared_fields(nb::handle element, nb::args names) {
    for (nb::handle name : names) start_shared(element, name);
}

}  // namespace

nb::object shared_empty(nb::handle value) { return make_empty(value); }

nb::handle shared_empty_list() { return types().empty_list; }

nb::handle shared_empty_mapping() { return types().empty_mapping; }

nb::handle shared_default(nb::handle element_class) {
    nb::handle defaults = types().defaults;
    if (nb::object known = dict_item(defaults, element_class); known.is_valid()) return known;
    nb::object made = make_empty(element_class());
    defaults[element_class] = made;
    return made;
}

ClassBuilder &share_field(ClassBuilder &builder, const char *name, nb::handle empty) {
    return builder.attr(name, make_field(nb::str(name), empty));
}

void start_shared(nb::handle element, const char *name) { start_shared(element, interned(name)); }

void start_shared(nb::handle element, nb::handle key) {
    if (!PyUnicode_Check(key.ptr())) throw nb::type_error("a field name is a text");
    PyObject *declared = _PyType_Lookup(Py_TYPE(element.ptr()), key.ptr());
    if (SharedField *field = as_field(declared)) return store(element, field, field->empty);
    SharedField *hidden = declaration(element, key);
    if (!hidden) {
        PyErr_Format(PyExc_TypeError, "%s declares no shared field '%U'",
                     Py_TYPE(element.ptr())->tp_name, key.ptr());
        throw nb::python_error();
    }
    if (PyObject_SetAttr(element.ptr(), key.ptr(), fresh(hidden->empty).ptr()) < 0)
        throw nb::python_error();
}

nb::handle peek(nb::handle value) {
    return is_empty(value.ptr()) ? nb::handle(((SharedEmpty *)value.ptr())->value) : value;
}

bool reads_fields_plainly(PyTypeObject *type) {
    return type->tp_getattro == PyObject_GenericGetAttr;
}

nb::object field(nb::handle element, nb::handle name) {
    if (SharedField *declared = plain_declaration(element, name)) {
        if (nb::object value = stored(element, declared); value.is_valid())
            return nb::borrow(peek(value));
        return hidden_default(element, declared);
    }
    return checked(PyObject_GetAttr(element.ptr(), name.ptr()));
}

bool has_field(nb::handle element, const char *name) {
    nb::handle key = interned(name);
    if (SharedField *declared = plain_declaration(element, key))
        if (stored(element, declared).is_valid()) return true;
    PyObject *value = PyObject_GetAttr(element.ptr(), key.ptr());
    if (value) {
        Py_DECREF(value);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return false;
}

nb::object owned(nb::handle element, nb::handle name) { return nb::getattr(element, name); }

nb::object owned(nb::handle element, const char *name) { return owned(element, interned(name)); }

void add_own_state(ClassBuilder &node) {
    nb::object fget = nb::cpp_function(&own_dict, nb::name("__dict__"), nb::is_method());
    nb::object fset = nb::cpp_function(&replace_dict, nb::name("__dict__"), nb::is_method());
    node.attr("__dict__", import_attr("builtins", "property")(
                              fget, fset, nb::none(), "The element's fields, each its own value."))
        .method("__getstate__", &own_state);
}

void define_shared_values(nb::module_ &m) {
    nb::object empty_type = make_empty_type();
    loaded.empty = (PyTypeObject *)empty_type.ptr();
    m.attr("SharedEmpty") = empty_type;
    nb::object field_type = make_field_type();
    loaded.field = (PyTypeObject *)field_type.ptr();
    m.attr("SharedField") = field_type;
    nb::object aside_type = make_aside_type();
    loaded.aside = (PyTypeObject *)aside_type.ptr();
    m.attr("_SharedFieldAside") = aside_type;

    loaded.empty_list = make_empty(nb::list()).release();
    m.attr("_shared_empty_list") = loaded.empty_list;
    loaded.empty_mapping = make_empty(nb::dict()).release();
    m.attr("_shared_empty_mapping") = loaded.empty_mapping;
    loaded.defaults = nb::dict().release();
    m.attr("_shared_defaults") = loaded.defaults;

    m.def("shared_fields", &declare_shared, nb::arg("cls"), nb::arg("defaults"),
          "Declares fields of `cls` that may start shared, each with its default value "
          "(an empty list, a mapping or an element): `start_shared` starts them.");
    m.def("start_shared", &start_shared_fields, nb::arg("element"), nb::arg("names"),
          "Starts the named fields of a new element with their shared default values.");
    m.def("shared_field_names", &held_shared, nb::arg("element"),
          "The names of the element's fields that still hold a shared default value.");
}

}  // namespace kelvo
