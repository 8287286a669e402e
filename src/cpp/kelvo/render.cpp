// Element rendering shared by every module: native dispatch, the generic
// shape, the value rules and the ElementTree sink.
#include "kelvo/render.h"

#include <datetime.h>

#include <vector>

namespace kelvo {

namespace {

// Field names that never become children in the generic shape.
bool is_bookkeeping_field(nb::handle name) {
    static const char *const names[] = {"tag", "attrs", "_isstarted", "_isstopped", "_parent"};
    for (const char *n : names)
        if (PyUnicode_CompareWithASCIIString(name.ptr(), n) == 0) return true;
    return false;
}

nb::object leaked(nb::object obj) {
    // Objects cached for the life of the process; never released at exit.
    return nb::borrow(obj.release());
}

nb::handle base_method(const char *name) {
    return nb::getattr(kelvonode_class(), name);
}

// True when the element's class still uses the base operation `name`.
bool uses_base(nb::handle element, const char *name) {
    nb::object own = nb::getattr(nb::handle((PyObject *)Py_TYPE(element.ptr())), name);
    return own.is(base_method(name));
}

void ensure_datetime_api() {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw nb::python_error();
    }
}

// Fast path of strftime("%Y-%m-%dT%H:%M:%S") for four-digit years.
bool format_default_datetime(nb::handle value, nb::handle pattern, std::string &out) {
    if (!nb::isinstance<nb::str>(pattern) ||
        PyUnicode_CompareWithASCIIString(pattern.ptr(), "%Y-%m-%dT%H:%M:%S") != 0)
        return false;
    PyObject *v = value.ptr();
    int year = PyDateTime_GET_YEAR(v);
    if (year < 1000) return false;
    char buf[32];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, PyDateTime_GET_MONTH(v),
             PyDateTime_GET_DAY(v), PyDateTime_DATE_GET_HOUR(v), PyDateTime_DATE_GET_MINUTE(v),
             PyDateTime_DATE_GET_SECOND(v));
    out = buf;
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
                self->open.push_back(self->sub_element(self->open.back(), nb::handle(tag),
                                                       nb::handle(attrs)));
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

    template <typename F>
    static int guarded(F &&f) {
        try {
            f();
            return 0;
        } catch (nb::python_error &e) {
            e.restore();
            return -1;
        }
    }
};

kelvo_render_fn native_renderer(nb::handle element) {
    nb::handle type((PyObject *)Py_TYPE(element.ptr()));
    PyObject *capsule = PyObject_GetAttrString(type.ptr(), "__kelvo_render__");
    if (!capsule) {
        PyErr_Clear();
        return nullptr;
    }
    nb::object cap = nb::steal(capsule);
    if (!PyCapsule_CheckExact(capsule)) return nullptr;
    nb::object generate_dom = nb::getattr(type, "generate_dom");
    if ((PyObject *)PyCapsule_GetContext(capsule) != generate_dom.ptr()) return nullptr;
    return (kelvo_render_fn)PyCapsule_GetPointer(capsule, KELVO_RENDER_CAPSULE);
}

}  // namespace

nb::handle kelvonode_class() {
    static nb::object cls =
        leaked(import_attr("velmora.kelvo.toplevel.kelvonode", "KelvoNode"));
    return cls;
}

bool is_element(nb::handle value) {
    int r = PyObject_IsInstance(value.ptr(), kelvonode_class().ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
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
    nb::dict no_attrs;
    emit_start(sink, tag, no_attrs);
    emit_text(sink, text);
    emit_end(sink);
}

void render(nb::handle element, kelvo_sink *sink) {
    if (kelvo_render_fn fn = native_renderer(element)) {
        if (fn(element.ptr(), sink) < 0) throw nb::python_error();
    } else if (sink->foreign(sink, element.ptr()) < 0) {
        throw nb::python_error();
    }
}

nb::str value_text(nb::handle element, nb::handle value) {
    PyObject *v = value.ptr();
    if (PyBool_Check(v)) return nb::str(v == Py_True ? "1" : "0");
    if (PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v)) return nb::str(value);
    if (v == Py_None) return nb::str("");
    ensure_datetime_api();
    if (PyDateTime_Check(v)) {
        nb::object pattern = nb::getattr(element, "date_format");
        std::string fast;
        if (format_default_datetime(value, pattern, fast)) return nb::str(fast.c_str());
        return nb::str(value.attr("strftime")(pattern));
    }
    if (PyDelta_Check(v))
        return nb::str(import_attr("velmora.kelvo.utils", "format_timedelta")(value));
    PyObject *text = PyObject_Str(v);
    if (text) return nb::steal<nb::str>(text);
    PyErr_Clear();
    return nb::repr(value);
}

nb::dict unicode_attrs(nb::handle attrs) {
    nb::dict result;
    if (attrs.is_none()) return result;
    for (auto [key, value] : nb::borrow<nb::dict>(attrs)) result[key] = nb::str(value);
    return result;
}

nb::object element_tag(nb::handle element) {
    if (uses_base(element, "get_tag")) return nb::getattr(element, "tag");
    return element.attr("get_tag")();
}

nb::dict element_unicode_attrs(nb::handle element) {
    if (uses_base(element, "get_unicode_attrs") && uses_base(element, "get_attrs"))
        return unicode_attrs(nb::getattr(element, "attrs"));
    return nb::borrow<nb::dict>(element.attr("get_unicode_attrs")());
}

nb::object own_children(nb::handle element) {
    if (has_field(element, "children")) return nb::getattr(element, "children");
    nb::list names;
    PyObject *own_fields = PyObject_GenericGetDict(element.ptr(), nullptr);
    if (!own_fields) throw nb::python_error();
    for (auto [name, value] : nb::steal<nb::dict>(own_fields))
        if (!is_bookkeeping_field(name)) names.append(name);
    return names;
}

nb::object element_children(nb::handle element) {
    if (uses_base(element, "get_children")) return own_children(element);
    return element.attr("get_children")();
}

void render_field(nb::handle element, nb::handle name, nb::handle value, kelvo_sink *sink) {
    if (value.is_none()) return;
    if (is_element(value)) {
        render(value, sink);
    } else if (PyList_Check(value.ptr())) {
        for (nb::handle item : nb::borrow<nb::list>(value)) {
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
    nb::object names = element_children(element);
    for (nb::handle name : names) render_field(element, name, nb::getattr(element, name), sink);
}

void render_generic(nb::handle element, kelvo_sink *sink) {
    emit_start(sink, element_tag(element), element_unicode_attrs(element));
    render_child_fields(element, sink);
    emit_end(sink);
}

int call_renderer(Renderer renderer, PyObject *element, kelvo_sink *sink) {
    try {
        renderer(element, sink);
        return 0;
    } catch (nb::python_error &e) {
        e.restore();
        return -1;
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return -1;
    }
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
