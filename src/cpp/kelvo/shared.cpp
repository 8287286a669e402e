// Implementation of the shared read-only values declared in shared.h.
#include "kelvo/shared.h"

#include "kelvo/render.h"

namespace kelvo {

namespace {

const char *const kBaseModule = "velmora.kelvo.toplevel.kelvonode";

// The classes live in the base module; every other module reads them there
// once, so that all modules share the same classes and the same empty list.
struct SharedClasses {
    nb::handle list, mapping, empty_list, empty_mapping;
    nb::handle element_classes;  // shared copy class by element class
    nb::handle defaults;         // shared new element by element class
};

SharedClasses loaded;

const SharedClasses &classes() {
    if (!loaded.list.is_valid()) {
        nb::module_ base = nb::module_::import_(kBaseModule);
        // Kept for the life of the process, as the base module is.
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

// True for an instance of a class that shared_element_class made.
bool is_shared_element(nb::handle value) {
    PyTypeObject *type = Py_TYPE(value.ptr());
    if (!type->tp_base) return false;
    nb::object made = dict_item(classes().element_classes, nb::handle((PyObject *)type->tp_base));
    return made.is_valid() && made.ptr() == (PyObject *)type;
}

// A plain mutable copy of a shared value; any other value as it is.
nb::object unshared(nb::handle value) {
    const SharedClasses &c = classes();
    nb::handle type((PyObject *)Py_TYPE(value.ptr()));
    if (type.is(c.list)) return checked(PySequence_List(value.ptr()));
    if (type.is(c.mapping)) return checked(PyDict_Copy(value.ptr()));
    if (!is_shared_element(value)) return nb::borrow(value);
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
    builder.method("__copy__", &unshared_copy).method("__deepcopy__", &unshared_copy);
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
    const SharedClasses &c = classes();
    nb::handle type((PyObject *)Py_TYPE(value.ptr()));
    return type.is(c.list) || type.is(c.mapping) || is_shared_element(value);
}

bool reads_as_dict(nb::handle value) {
    return PyDict_CheckExact(value.ptr()) || nb::handle(value.type()).is(classes().mapping);
}

nb::object owned(nb::handle element, nb::handle name) {
    nb::object value = nb::getattr(element, name);
    if (!is_shared(value)) return value;
    nb::object own = unshared(value);
    nb::setattr(element, name, own);
    return own;
}

nb::object owned(nb::handle element, const char *name) { return owned(element, interned(name)); }

void define_shared_values(nb::module_ &m) {
    ClassBuilder list("SharedList", kBaseModule, import_attr("builtins", "list"));
    list.attr("__doc__", nb::str("A read-only list that many elements hold until they write."))
        .method("__copy__", &same)
        .method("__deepcopy__", &same);
    refusing(list, {"append", "extend", "insert", "remove", "pop", "clear", "sort", "reverse",
                    "__setitem__", "__delitem__", "__iadd__", "__imul__"});
    loaded.list = list.build(m).release();

    ClassBuilder mapping("SharedMapping", kBaseModule, import_attr("builtins", "dict"));
    mapping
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
    m.def(
        "owned",
        [](nb::handle element, nb::str name) { return owned(element, name); }, nb::arg("element"),
        nb::arg("name"),
        "The element's field `name`, made its own first when it holds a shared value.");
}

}  // namespace kelvo
