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

// The value stored as `name` in `fields`, made the element's own first when it
// is a shared empty. The own value is stored only if the field still holds the
// shared empty afterwards: making it may run other code (a finalizer, another
// thread) that stores first, and whatever was stored then is the answer.
nb::object own_stored(nb::handle fields, nb::handle name, nb::object value) {
    while (value.is_valid() && is_empty(value.ptr())) {
        nb::object own = fresh(value);
        nb::object now = dict_item(fields, name);
        if (now.is(value)) {
            if (PyDict_SetItem(fields.ptr(), name.ptr(), own.ptr()) < 0) throw nb::python_error();
            return own;
        }
        value = now;
    }
    return value;
}

// An entry of a class's own namespace, or null.
nb::object class_entry(PyTypeObject *type, nb::handle name) {
#if PY_VERSION_HEX >= 0x030C0000
    nb::object entries = nb::steal(PyType_GetDict(type));
#else
    nb::object entries = nb::borrow(type->tp_dict);
#endif
    return dict_item(entries, name);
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
        nb::handle name(declared->name);
        nb::dict fields = instance_dict(element);
        nb::object value = own_stored(fields, name, dict_item(fields, name));
        return value.is_valid() ? value : hidden_default(element, declared);
    });
}

int field_set(PyObject *self, PyObject *element, PyObject *value) {
    PyObject *name = ((SharedField *)self)->name;
    PyObject *fields = PyObject_GenericGetDict(element, nullptr);
    if (!fields) return -1;
    int status = value ? PyDict_SetItem(fields, name, value) : PyDict_DelItem(fields, name);
    Py_DECREF(fields);
    if (status < 0 && !value && PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'",
                     Py_TYPE(element)->tp_name, name);
    }
    return status;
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
    for (nb::handle name : held) own_stored(fields, name, dict_item(fields, name));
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
    for (auto [name, value] : instance_dict(element))
        if (is_empty(value.ptr())) names.append(name);
    return names;
}

void declare_shared(nb::handle cls, nb::kwargs defaults) {
    for (auto [name, value] : defaults)
        nb::setattr(cls, name, make_field(name, shared_empty(copied(value))));
}

void start_shared_fields(nb::handle element, nb::args names) {
    for (nb::handle name : names) start_shared(element, name);
}

// The field as native code reads it, through the class's shared-field
// declaration of `name` when the class reads attributes plainly; null when
// there is no such declaration.
SharedField *plain_declaration(nb::handle element, nb::handle name) {
    PyTypeObject *type = Py_TYPE(element.ptr());
    if (!reads_fields_plainly(type) || !PyUnicode_Check(name.ptr())) return nullptr;
    return as_field(_PyType_Lookup(type, name.ptr()));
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

ClassBuilder &share_fields(ClassBuilder &builder,
                           std::initializer_list<std::pair<const char *, nb::handle>> fields) {
    for (const auto &[name, empty] : fields) share_field(builder, name, empty);
    return builder;
}

void start_shared(nb::handle element, const char *name) { start_shared(element, interned(name)); }

void start_shared(nb::handle element, nb::handle key) {
    if (!PyUnicode_Check(key.ptr())) throw nb::type_error("a field name is a text");
    PyObject *declared = _PyType_Lookup(Py_TYPE(element.ptr()), key.ptr());
    if (SharedField *field = as_field(declared)) {
        if (PyDict_SetItem(instance_dict(element).ptr(), key.ptr(), field->empty) < 0)
            throw nb::python_error();
        return;
    }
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
        if (nb::object value = dict_item(instance_dict(element), name); value.is_valid())
            return nb::borrow(peek(value));
        return hidden_default(element, declared);
    }
    return checked(PyObject_GetAttr(element.ptr(), name.ptr()));
}

bool has_field(nb::handle element, const char *name) {
    nb::handle key = interned(name);
    if (plain_declaration(element, key) && PyDict_Contains(instance_dict(element).ptr(), key.ptr()))
        return true;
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
