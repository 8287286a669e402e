// Element rendering shared by every module: native dispatch, the generic
// shape, the value rules and the ElementTree sink.
#include "kelvo/render.h"

#include <datetime.h>

#include <unordered_map>
#include <vector>

namespace kelvo {

namespace {

// Interned attribute names, so that hot lookups neither allocate nor hash.
struct Names {
    nb::handle tag = intern("tag"), attrs = intern("attrs"), children = intern("children"),
               date_format = intern("date_format"), isstarted = intern("_isstarted"),
               isstopped = intern("_isstopped"), parent = intern("_parent");

    static nb::handle intern(const char *text) { return PyUnicode_InternFromString(text); }
};

const Names &names() {
    static const Names interned;
    return interned;
}

// Field names that never become children in the generic shape. Attribute
// names are interned when set, so identity settles almost every case.
bool is_bookkeeping_field(nb::handle name) {
    const Names &n = names();
    for (nb::handle field : {n.tag, n.attrs, n.isstarted, n.isstopped, n.parent})
        if (name.is(field)) return true;
    // A key put into the instance dict by hand need not be text at all.
    if (!PyUnicode_Check(name.ptr()) || PyUnicode_CHECK_INTERNED(name.ptr())) return false;
    for (nb::handle field : {n.tag, n.attrs, n.isstarted, n.isstopped, n.parent})
        if (PyUnicode_Compare(name.ptr(), field.ptr()) == 0) return true;
    return false;
}

nb::object leaked(nb::object obj) {
    // Objects cached for the life of the process; never released at exit.
    return nb::borrow(obj.release());
}

nb::object base_method(const char *name) { return nb::getattr(kelvonode_class(), name); }

// The class attribute `name` of `type`, or a null object.
nb::object class_attr(nb::handle type, const char *name) {
    PyObject *value = PyObject_GetAttrString(type.ptr(), name);
    if (!value) PyErr_Clear();
    return nb::steal(value);
}

// What the rendering needs to know of an element class, worked out once per
// class: whether its shape is native, which base accessors it keeps, and its
// class-level `children` list.
struct TypeInfo {
    unsigned int version = 0;
    kelvo_render_fn native = nullptr;
    bool base_tag = false, base_attrs = false, base_children = false;
    // The class-level `children`, held by the entry: a descriptor may hand
    // out a new object at each class lookup. Entries are never destroyed.
    PyObject *class_children = nullptr;
};

kelvo_render_fn native_renderer_of(nb::handle type) {
    nb::object capsule = class_attr(type, "__kelvo_render__");
    if (!capsule.is_valid() || !PyCapsule_CheckExact(capsule.ptr())) return nullptr;
    nb::object generate_dom = class_attr(type, "generate_dom");
    if ((PyObject *)PyCapsule_GetContext(capsule.ptr()) != generate_dom.ptr()) return nullptr;
    return (kelvo_render_fn)PyCapsule_GetPointer(capsule.ptr(), KELVO_RENDER_CAPSULE);
}

bool keeps_base(nb::handle type, const char *name) {
    return class_attr(type, name).is(base_method(name));
}

TypeInfo describe(PyTypeObject *type) {
    nb::handle cls((PyObject *)type);
    TypeInfo info;
    info.native = native_renderer_of(cls);
    info.base_tag = keeps_base(cls, "get_tag");
    info.base_attrs = keeps_base(cls, "get_unicode_attrs") && keeps_base(cls, "get_attrs");
    info.base_children = keeps_base(cls, "get_children");
    info.class_children = class_attr(cls, "children").release().ptr();
    // The lookups above gave the class a version tag; any later change to the
    // class or its bases replaces it, which invalidates this entry.
    info.version = type->tp_version_tag;
    return info;
}

// The cached description of an element's class. Entries are checked against
// the class's version tag, which CPython never reuses, so a changed class or
// a new class at a freed address is described afresh.
const TypeInfo &class_info(nb::handle element) {
    static std::unordered_map<PyTypeObject *, TypeInfo> cache;
    PyTypeObject *type = Py_TYPE(element.ptr());
    auto found = cache.find(type);
    if (found != cache.end() && found->second.version != 0 &&
        found->second.version == type->tp_version_tag)
        return found->second;
    TypeInfo fresh = describe(type);
    TypeInfo &entry = cache[type];
    // Read only now: describing may run Python code that re-describes the class.
    PyObject *stale_children = entry.class_children;
    entry = fresh;
    Py_XDECREF(stale_children);
    return entry;
}

// One shared empty attribute mapping; sinks only read it.
nb::handle no_attrs() {
    static nb::object empty = leaked(nb::dict());
    return empty;
}

// The package's file and duration helpers; read at each use, as globals are.
nb::handle utils_module() {
    static nb::object module = leaked(nb::module_::import_("velmora.kelvo.utils"));
    return module;
}

void ensure_datetime_api() {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw nb::python_error();
    }
}

void put_digits(char *out, int value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = char('0' + value % 10);
}

// Fast path of strftime("%Y-%m-%dT%H:%M:%S") for four-digit years.
bool format_default_datetime(nb::handle value, nb::handle pattern, std::string &out) {
    if (!nb::isinstance<nb::str>(pattern) ||
        PyUnicode_CompareWithASCIIString(pattern.ptr(), "%Y-%m-%dT%H:%M:%S") != 0)
        return false;
    PyObject *v = value.ptr();
    int year = PyDateTime_GET_YEAR(v);
    if (year < 1000 || year > 9999) return false;
    out = "0000-00-00T00:00:00";
    put_digits(&out[0], year, 4);
    put_digits(&out[5], PyDateTime_GET_MONTH(v), 2);
    put_digits(&out[8], PyDateTime_GET_DAY(v), 2);
    put_digits(&out[11], PyDateTime_DATE_GET_HOUR(v), 2);
    put_digits(&out[14], PyDateTime_DATE_GET_MINUTE(v), 2);
    put_digits(&out[17], PyDateTime_DATE_GET_SECOND(v), 2);
    return true;
}

// The sink that builds xml.etree.ElementTree elements under a parent.
struct EtreeSink : kelvo_sink {
    std::vector<nb::object> open;
    nb::object sub_element = import_attr("xml.etree.ElementTree", "SubElement");

    explicit EtreeSink(nb::handle parent) {
        open.push_back(nb::borrow(parent));
        start = [](kelvo_sink *s, PyObject *tag, PyObject *attrs) {
            auto *self = static_cast<EtreeSink *>(s);
            return guarded([&] {
                self->open.push_back(
                    self->sub_element(self->open.back(), nb::handle(tag), nb::handle(attrs)));
            });
        };
        text = [](kelvo_sink *s, PyObject *value) {
            auto *self = static_cast<EtreeSink *>(s);
            return guarded([&] { nb::setattr(self->open.back(), "text", value); });
        };
        end = [](kelvo_sink *s) {
            static_cast<EtreeSink *>(s)->open.pop_back();
            return 0;
        };
        foreign = [](kelvo_sink *s, PyObject *element) {
            auto *self = static_cast<EtreeSink *>(s);
            return guarded([&] { nb::handle(element).attr("generate_dom")(self->open.back()); });
        };
    }
};

}  // namespace

nb::handle kelvonode_class() {
    static nb::object cls = leaked(import_attr("velmora.kelvo.toplevel.kelvonode", "KelvoNode"));
    return cls;
}

bool is_element(nb::handle value) {
    return PyType_IsSubtype(Py_TYPE(value.ptr()), (PyTypeObject *)kelvonode_class().ptr());
}

void emit_start(kelvo_sink *sink, nb::handle tag, nb::handle attrs) {
    if (sink->start(sink, tag.ptr(), attrs.ptr()) < 0) throw nb::python_error();
}

void emit_text(kelvo_sink *sink, nb::handle text) {
    if (sink->text(sink, text.ptr()) < 0) throw nb::python_error();
}

void emit_end(kelvo_sink *sink) {
    if (sink->end(sink) < 0) throw nb::python_error();
}

void emit_simple(kelvo_sink *sink, nb::handle tag, nb::handle text) {
    emit_start(sink, tag, no_attrs());
    emit_text(sink, text);
    emit_end(sink);
}

void render(nb::handle element, kelvo_sink *sink) {
    // Nesting deeper than the interpreter's recursion limit fails cleanly
    // with RecursionError instead of exhausting the C stack.
    if (Py_EnterRecursiveCall(" while rendering a report element")) throw nb::python_error();
    int status = 0;
    try {
        if (kelvo_render_fn fn = class_info(element).native)
            status = fn(element.ptr(), sink);
        else
            status = sink->foreign(sink, element.ptr());
    } catch (...) {
        Py_LeaveRecursiveCall();
        throw;
    }
    Py_LeaveRecursiveCall();
    if (status < 0) throw nb::python_error();
}

nb::str value_text(nb::handle element, nb::handle value) {
    PyObject *v = value.ptr();
    if (PyBool_Check(v)) return nb::str(v == Py_True ? "1" : "0");
    if (PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v)) return nb::str(value);
    if (v == Py_None) return nb::str("");
    ensure_datetime_api();
    if (PyDateTime_Check(v)) {
        nb::object pattern = nb::getattr(element, names().date_format);
        std::string fast;
        if (format_default_datetime(value, pattern, fast)) return nb::str(fast.c_str());
        return nb::str(value.attr("strftime")(pattern));
    }
    if (PyDelta_Check(v)) return nb::str(nb::getattr(utils_module(), "format_timedelta")(value));
    PyObject *text = PyObject_Str(v);
    if (text) return nb::steal<nb::str>(text);
    PyErr_Clear();
    return nb::repr(value);
}

nb::dict unicode_attrs(nb::handle attrs) {
    nb::dict result;
    if (attrs.is_none()) return result;
    // A copy of any mapping, whose values are then replaced in place (the
    // keys stay as they are, which keeps the walk valid).
    if (PyDict_Merge(result.ptr(), attrs.ptr(), 1) < 0) throw nb::python_error();
    for (auto [key, value] : result)
        if (PyDict_SetItem(result.ptr(), key.ptr(), nb::str(value).ptr()) < 0)
            throw nb::python_error();
    return result;
}

nb::object element_tag(nb::handle element) {
    if (class_info(element).base_tag) return nb::getattr(element, names().tag);
    return element.attr("get_tag")();
}

nb::dict element_unicode_attrs(nb::handle element) {
    if (class_info(element).base_attrs) {
        nb::object attrs = nb::getattr(element, names().attrs);
        bool empty =
            attrs.is_none() || (PyDict_Check(attrs.ptr()) && PyDict_GET_SIZE(attrs.ptr()) == 0);
        return empty ? nb::borrow<nb::dict>(no_attrs()) : unicode_attrs(attrs);
    }
    return nb::borrow<nb::dict>(element.attr("get_unicode_attrs")());
}

nb::dict instance_fields(nb::handle element) {
    PyObject *fields = PyObject_GenericGetDict(element.ptr(), nullptr);
    if (!fields) throw nb::python_error();
    return nb::steal<nb::dict>(fields);
}

// The `children` list that the element or its class declares, or null.
nb::object declared_children(nb::handle element, nb::handle fields) {
    if (PyObject *children = PyDict_GetItemWithError(fields.ptr(), names().children.ptr()))
        return nb::borrow(children);
    if (PyErr_Occurred()) throw nb::python_error();
    if (PyObject *children = class_info(element).class_children)
        // A plain class-level list is the answer; anything else (a property)
        // is asked for its value.
        return PyList_Check(children) ? nb::borrow(children)
                                      : nb::getattr(element, names().children);
    return nb::object();
}

nb::object own_children(nb::handle element) {
    nb::dict fields = instance_fields(element);
    if (nb::object declared = declared_children(element, fields); declared.is_valid())
        return declared;
    nb::list field_names;
    for (auto [name, value] : fields)
        if (!is_bookkeeping_field(name)) field_names.append(name);
    return field_names;
}

nb::object element_children(nb::handle element) {
    if (class_info(element).base_children) return own_children(element);
    return element.attr("get_children")();
}

void render_field(nb::handle element, nb::handle name, nb::handle value, kelvo_sink *sink) {
    PyObject *v = value.ptr();
    if (v == Py_None) return;
    if (PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v)) {
        emit_simple(sink, name, value_text(element, value));
    } else if (is_element(value)) {
        render(value, sink);
    } else if (PyList_Check(v)) {
        // Item by item with the size read at each step, as Python walks a
        // list: a rendering that changes the list never reads past its end,
        // and the item in hand is held.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(v, i));
            if (is_element(item))
                render(item, sink);
            else  // a plain item names a field of the holder, as a simple child
                emit_simple(sink, item, value_text(element, nb::getattr(element, item)));
        }
    } else {
        emit_simple(sink, name, value_text(element, value));
    }
}

void render_child_fields(nb::handle element, kelvo_sink *sink) {
    if (class_info(element).base_children) {
        nb::dict fields = instance_fields(element);
        if (!declared_children(element, fields).is_valid()) {
            // The fields themselves are the children: render them as they
            // stand in the instance, without building a list of names. Each
            // name and value is held while it renders, since a child's
            // rendering may rebind the field.
            for (auto [name, value] : fields)
                if (!is_bookkeeping_field(name))
                    render_field(element, nb::borrow(name), nb::borrow(value), sink);
            return;
        }
    }
    nb::object field_names = element_children(element);
    for (nb::handle name : field_names)
        render_field(element, name, nb::getattr(element, name), sink);
}

void render_generic(nb::handle element, kelvo_sink *sink) {
    emit_start(sink, element_tag(element), element_unicode_attrs(element));
    render_child_fields(element, sink);
    emit_end(sink);
}

void render_into_etree(nb::handle parent, nb::handle element, Renderer renderer) {
    EtreeSink sink(parent);
    renderer(element, &sink);
}

nb::object make_render_capsule(kelvo_render_fn fn) {
    PyObject *cap = PyCapsule_New((void *)fn, KELVO_RENDER_CAPSULE, nullptr);
    if (!cap) throw nb::python_error();
    return nb::steal(cap);
}

void attach_renderer(ClassBuilder &builder, nb::object generate_dom, kelvo_render_fn fn) {
    nb::object capsule = make_render_capsule(fn);
    if (PyCapsule_SetContext(capsule.ptr(), generate_dom.ptr()) < 0) throw nb::python_error();
    builder.attr("generate_dom", generate_dom);
    builder.attr("__kelvo_render__", capsule);
}

}  // namespace kelvo
