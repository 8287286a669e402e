// Implementation of the shared read-only values declared in shared.h.
#include "kelvo/shared.h"

#include "kelvo/render.h"

namespace kelvo {

namespace {

const char *const kBaseModule = "velmora.kelvo.toplevel.kelvonode";

// The classes live in the base module; every other module reads them there
// once, so that all modules share the same classes and the same empty list.
struct SharedClasses {
    nb::handle shared_type;  // the metaclass of every shared value's class
    nb::handle list, mapping, empty_list, empty_mapping;
    nb::handle element_classes;  // shared copy class by element class
    nb::handle defaults;         // shared new element by element class
    getattrofunc field_read = nullptr;  // the attribute read of ElementBase
};

SharedClasses loaded;

const SharedClasses &classes() {
    if (!loaded.list.is_valid()) {
        nb::module_ base = nb::module_::import_(kBaseModule);
        // Kept for the life of the process, as the base module is.
        loaded.shared_type = nb::object(base.attr("SharedType")).release();
        loaded.field_read =
            ((PyTypeObject *)nb::object(base.attr("ElementBase")).ptr())->tp_getattro;
        loaded.list = nb::object(base.attr("SharedList")).release();
        loaded.mapping = nb::object(base.attr("SharedMapping")).release();
        loaded.empty_list = nb::object(base.attr("_shared_empty_list")).release();
        loaded.empty_mapping = nb::object(base.attr("_shared_empty_mapping")).release();
        loaded.element_classes = nb::object(base.attr("_shared_element_classes")).release();
        loaded.defaults = nb::object(base.attr("_shared_defaults")).release();
    }
    return loaded;
}

[[noreturn]] void refuse(nb::handle self) {
    PyErr_Format(PyExc_TypeError,
                 "this %s is shared by many report elements and cannot change: the element "
                 "that holds it writes to a copy of its own",
                 Py_TYPE(self.ptr())->tp_name);
    throw nb::python_error();
}

// Adds the methods `names`, each refusing the change it would make.
void refusing(ClassBuilder &builder, std::initializer_list<const char *> names) {
    for (const char *name : names)
        builder.method(name, [](nb::handle self, nb::args, nb::kwargs) { refuse(self); });
}

nb::object checked(PyObject *result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

nb::dict fields_of(nb::handle element) {
    PyObject *fields = PyObject_GenericGetDict(element.ptr(), nullptr);
    if (!fields) throw nb::python_error();
    return nb::steal<nb::dict>(fields);
}

// A plain mutable copy of a shared value; any other value as it is.
nb::object unshared(nb::handle value) {
    const SharedClasses &c = classes();
    nb::handle type((PyObject *)Py_TYPE(value.ptr()));
    if (type.is(c.list)) return checked(PySequence_List(value.ptr()));
    if (type.is(c.mapping)) return checked(PyDict_Copy(value.ptr()));
    if (!is_shared(value)) return nb::borrow(value);
    nb::handle element_class((PyObject *)Py_TYPE(value.ptr())->tp_base);
    nb::object copy = nb::handle((PyObject *)&PyBaseObject_Type).attr("__new__")(element_class);
    for (auto [name, field] : fields_of(value))
        if (PyObject_SetAttr(copy.ptr(), name.ptr(), unshared(field).ptr()) < 0)
            throw nb::python_error();
    return copy;
}

nb::object unshared_copy(nb::handle self, nb::args, nb::kwargs) { return unshared(self); }

// The class of the shared copies of elements of `element_class`: it refuses
// every change and copies into an element of `element_class`. It keeps the
// name, so that texts that name an element's class stay as they were.
nb::object shared_element_class(nb::handle element_class) {
    nb::handle cache = classes().element_classes;
    if (nb::object known = dict_item(cache, element_class); known.is_valid()) return known;
    nb::str name = nb::borrow<nb::str>(nb::getattr(element_class, "__name__"));
    nb::str module = nb::borrow<nb::str>(nb::getattr(element_class, "__module__"));
    ClassBuilder builder(name.c_str(), module.c_str(), element_class);
    builder.metaclass(classes().shared_type)
        .method("__copy__", &unshared_copy)
        .method("__deepcopy__", &unshared_copy);
    refusing(builder, {"__setattr__", "__delattr__", "set_args"});
    nb::object made = builder.make();
    cache[element_class] = made;
    return made;
}

nb::object shared_element(nb::handle element) {
    nb::object copy =
        nb::handle((PyObject *)&PyBaseObject_Type).attr("__new__")(shared_element_class(
            nb::handle((PyObject *)Py_TYPE(element.ptr()))));
    for (auto [name, field] : fields_of(element))
        if (PyObject_GenericSetAttr(copy.ptr(), name.ptr(), shared(field).ptr()) < 0)
            throw nb::python_error();
    return copy;
}

nb::object same(nb::handle self, nb::args) { return nb::borrow(self); }

// Replaces the shared `value` that `self` holds as its field `name` by a copy
// of its own, at the same place among its fields, and hands the copy out;
// takes over the reference to `value`. A shared element's fields stay shared,
// and a value that the class declares is not the element's own field.
PyObject *take_own(PyObject *self, PyObject *name, PyObject *value) {
    if (is_shared(self)) return value;
    PyObject *declared = _PyType_Lookup(Py_TYPE(self), name);
    if (declared == value || (declared && Py_TYPE(declared)->tp_descr_set)) return value;
    nb::object held = nb::steal(value);
    try {
        nb::object own = unshared(held);
        if (PyObject_GenericSetAttr(self, name, own.ptr()) < 0) throw nb::python_error();
        return own.release().ptr();
    } catch (nb::python_error &error) {
        error.restore();
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

// The attribute read of every element: Python's own, except that a field
// holding a shared value becomes the element's own copy before it is handed
// out, so that a caller who changes it in place changes this element alone.
// The plain path adds one pointer comparison.
PyObject *read_field(PyObject *self, PyObject *name) {
    PyObject *value = PyObject_GenericGetAttr(self, name);
    if (!value || (PyObject *)Py_TYPE((PyObject *)Py_TYPE(value)) != loaded.shared_type.ptr())
        return value;
    return take_own(self, name, value);
}

// The native base of KelvoNode: it adds no storage, only the attribute read.
nb::object make_element_base() {
    static PyType_Slot slots[] = {
        {Py_tp_getattro, (void *)&read_field},
        {Py_tp_doc, (void *)"Gives every report element its own copy of a shared field value "
                            "when the field is read."},
        {0, nullptr}};
    static PyType_Spec spec = {"velmora.kelvo.toplevel.kelvonode.ElementBase", 0, 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
    PyObject *type = PyType_FromSpec(&spec);
    if (!type) throw nb::python_error();
    return nb::steal(type);
}

}  // namespace

nb::object shared(nb::handle value) {
    const SharedClasses &c = classes();
    PyObject *v = value.ptr();
    if (is_shared(value)) return nb::borrow(value);
    if (PyList_CheckExact(v))
        return PyList_GET_SIZE(v) ? c.list(value) : nb::borrow(c.empty_list);
    if (PyDict_CheckExact(v))
        return PyDict_GET_SIZE(v) ? c.mapping(value) : nb::borrow(c.empty_mapping);
    if (v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v) ||
        PyFloat_CheckExact(v))
        return nb::borrow(value);
    if (is_element(value)) return shared_element(value);
    PyErr_Format(PyExc_TypeError, "a %s value cannot be shared", Py_TYPE(v)->tp_name);
    throw nb::python_error();
}

nb::handle shared_empty_list() { return classes().empty_list; }

nb::handle shared_empty_mapping() { return classes().empty_mapping; }

nb::object shared_default(nb::handle element_class) {
    nb::handle defaults = classes().defaults;
    if (nb::object known = dict_item(defaults, element_class); known.is_valid()) return known;
    nb::object made = shared(element_class());
    defaults[element_class] = made;
    return made;
}

bool is_shared(nb::handle value) {
    return (PyObject *)Py_TYPE((PyObject *)Py_TYPE(value.ptr())) == classes().shared_type.ptr();
}

bool reads_as_dict(nb::handle value) {
    return PyDict_CheckExact(value.ptr()) || nb::handle(value.type()).is(classes().mapping);
}

nb::object field(nb::handle element, nb::handle name) {
    PyObject *obj = element.ptr();
    PyObject *value = Py_TYPE(obj)->tp_getattro == classes().field_read
                          ? PyObject_GenericGetAttr(obj, name.ptr())
                          : PyObject_GetAttr(obj, name.ptr());
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

bool reads_fields_plainly(PyTypeObject *type) {
    return type->tp_getattro == PyObject_GenericGetAttr ||
           type->tp_getattro == classes().field_read;
}

nb::object owned(nb::handle element, nb::handle name) {
    // Reading the field through the element makes it the element's own; a
    // class whose own attribute read hands out the shared value still gets
    // its copy here.
    nb::object value = nb::getattr(element, name);
    if (!is_shared(value)) return value;
    nb::object own = unshared(value);
    nb::setattr(element, name, own);
    return own;
}

nb::object owned(nb::handle element, const char *name) { return owned(element, interned(name)); }

void define_shared_values(nb::module_ &m) {
    ClassBuilder meta("SharedType", kBaseModule, import_attr("builtins", "type"));
    meta.attr("__doc__", nb::str("The class of every shared value's class."));
    loaded.shared_type = meta.build(m).release();

    nb::object base = make_element_base();
    loaded.field_read = ((PyTypeObject *)base.ptr())->tp_getattro;
    m.attr("ElementBase") = base;

    ClassBuilder list("SharedList", kBaseModule, import_attr("builtins", "list"));
    list.metaclass(loaded.shared_type)
        .attr("__doc__", nb::str("A read-only list that many elements hold until they write."))
        .method("__copy__", &same)
        .method("__deepcopy__", &same);
    refusing(list, {"append", "extend", "insert", "remove", "pop", "clear", "sort", "reverse",
                    "__setitem__", "__delitem__", "__iadd__", "__imul__"});
    loaded.list = list.build(m).release();

    ClassBuilder mapping("SharedMapping", kBaseModule, import_attr("builtins", "dict"));
    mapping.metaclass(loaded.shared_type)
        .attr("__doc__", nb::str("A read-only mapping that many elements hold until they write."))
        .method("__copy__", &same)
        .method("__deepcopy__", &same);
    refusing(mapping, {"__setitem__", "__delitem__", "clear", "pop", "popitem", "setdefault",
                       "update", "__ior__"});
    loaded.mapping = mapping.build(m).release();

    loaded.empty_list = nb::handle(loaded.list)().release();
    m.attr("_shared_empty_list") = loaded.empty_list;
    loaded.empty_mapping = nb::handle(loaded.mapping)().release();
    m.attr("_shared_empty_mapping") = loaded.empty_mapping;
    loaded.element_classes = nb::dict().release();
    m.attr("_shared_element_classes") = loaded.element_classes;
    loaded.defaults = nb::dict().release();
    m.attr("_shared_defaults") = loaded.defaults;

    m.def("shared", &shared, nb::arg("value").none(),
          "A read-only copy of `value` that many elements can hold at once.");
    m.def("is_shared", &is_shared, nb::arg("value").none(),
          "True for a value that `shared` made.");
}

}  // namespace kelvo
