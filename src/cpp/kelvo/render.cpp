// Element rendering shared by every module: native dispatch, the generic
// shape, the value rules and the ElementTree sink.
#include "kelvo/render.h"

#include "kelvo/instance_fields.h"

#include <datetime.h>

#include <algorithm>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace kelvo {

namespace {

// Interned attribute names, so that hot lookups neither allocate nor hash.
struct Names {
    nb::handle tag = intern("tag"), attrs = intern("attrs"), children = intern("children"),
               date_format = intern("date_format"), isstarted = intern("_isstarted"),
               isstopped = intern("_isstopped"), parent = intern("_parent"),
               get_tag = intern("get_tag"), get_attrs = intern("get_attrs"),
               get_unicode_attrs = intern("get_unicode_attrs"),
               get_children = intern("get_children"), generate_dom = intern("generate_dom"),
               kelvo_render = intern("__kelvo_render__"), instance_dict = intern("__dict__");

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

// What an instance of `type` finds under `name` in its class and the bases
// (borrowed), as attribute lookup on the instance finds it: a metaclass
// plays no part. The lookup holds the classes it walks; a class-dict key's
// `__eq__` may run in it, so its answer is read at once, before anything
// else runs.
PyObject *instance_lookup(PyTypeObject *type, nb::handle name) {
    return _PyType_Lookup(type, name.ptr());
}

// The names of the base operations that the rendering may skip calling
// while an element keeps them, in the order of the published table.
nb::handle operation_name(int operation) {
    const Names &n = names();
    const nb::handle by_operation[KELVO_RENDERING_OPERATIONS] = {
        n.get_tag, n.get_attrs, n.get_unicode_attrs, n.get_children};
    return by_operation[operation];
}

// The base module's publication: set directly in the base module itself,
// imported once by every other module.
const kelvo_base *published_base = nullptr;

const kelvo_base &base() {
    if (!published_base) {
        nb::object capsule = import_attr("velmora.kelvo.toplevel.kelvonode", "_base");
        // The name check fails for any other object, with a clear error.
        void *found = PyCapsule_GetPointer(capsule.ptr(), KELVO_BASE_CAPSULE);
        if (!found) throw nb::python_error();
        published_base = static_cast<const kelvo_base *>(found);
    }
    return *published_base;
}

// True when instances of `type` find the base class's own `operation`.
bool keeps_base(PyTypeObject *type, int operation) {
    return instance_lookup(type, operation_name(operation)) == base().base_operations[operation];
}

// The native nesting counter of the calling thread, shared by every module
// through the base module's publication.
int *thread_native_depth() {
    thread_local int depth = 0;
    return &depth;
}

int &native_depth() { return *base().depth(); }

// What the rendering needs to know of an element class, worked out once per
// class: its native shape and which base accessors it keeps.
struct TypeInfo {
    unsigned int version = 0;
    kelvo_render_fn native = nullptr;  // an own native shape
    bool generic = false;              // the generic shape, walked here
    bool base_tag = false, base_attrs = false, base_children = false;
};

// Sets the class's native shape, when the `generate_dom` that its instances
// find is still the one that came with the render capsule they find.
void find_native_shape(PyTypeObject *type, nb::handle capsule, TypeInfo &info) {
    if (!capsule.is_valid() || !PyCapsule_CheckExact(capsule.ptr())) return;
    PyObject *generate_dom = instance_lookup(type, names().generate_dom);
    void *context = PyCapsule_GetContext(capsule.ptr());
    if (!context) PyErr_Clear();  // a capsule of no pointer
    if (!generate_dom || context != generate_dom) return;
    if (PyCapsule_IsValid(capsule.ptr(), KELVO_GENERIC_RENDER_CAPSULE)) {
        info.generic = true;
        return;
    }
    info.native = (kelvo_render_fn)PyCapsule_GetPointer(capsule.ptr(), KELVO_RENDER_CAPSULE);
    if (!info.native) PyErr_Clear();
}

// Describes the class as its instances see it: a metaclass property or a
// descriptor's __get__ would answer for the class, not the instance, so the
// class and its bases are looked up as instance attribute lookup does, which
// calls neither.
TypeInfo describe(PyTypeObject *type) {
    TypeInfo info;
    // A class with its own attribute lookup answers every name its own way:
    // everything is asked through the object.
    if (type->tp_getattro != PyObject_GenericGetAttr) return info;
    // Held: a key of a class's dict compares by its own code, which may run
    // during a later lookup.
    nb::object capsule = nb::borrow(instance_lookup(type, names().kelvo_render));
    // That lookup gave the class a version tag; any change to the class or
    // its bases replaces it, so an entry described while the class changed
    // is never used.
    unsigned int version = type->tp_version_tag;
    find_native_shape(type, capsule, info);
    info.base_tag = keeps_base(type, KELVO_GET_TAG);
    info.base_attrs =
        keeps_base(type, KELVO_GET_UNICODE_ATTRS) && keeps_base(type, KELVO_GET_ATTRS);
    info.base_children = keeps_base(type, KELVO_GET_CHILDREN);
    info.version = type->tp_version_tag == version ? version : 0;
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
    return cache[type] = describe(type);
}

// Calls `visit(name)` for each of the element's instance field names, in
// creation order, without building its instance dict (see instance_fields.h).
// `visit` answers true to stop; it must not run Python code.
template <typename Visit>
void visit_field_names(nb::handle element, Visit &&visit) {
    using Visitor = std::remove_reference_t<Visit>;
    auto call = [](PyObject *name, void *arg) -> int {
        return (*static_cast<Visitor *>(arg))(name) ? 1 : 0;
    };
    if (kelvo_visit_field_names(element.ptr(), call, &visit) < 0) throw nb::python_error();
}

// The rendering operations that an element's own fields hold: Python finds
// those before the class's.
enum InstanceOp : unsigned {
    kOwnTag = 1,
    kOwnAttrs = 2,
    kOwnChildren = 4,
    kOwnGenerateDom = 8,
};

// Every operation set on the element itself, as Python's lookup would find it.
constexpr unsigned kAllOwn = kOwnTag | kOwnAttrs | kOwnChildren | kOwnGenerateDom;

// One pass over the field names. Every operation's name starts with "g",
// which sorts out almost every field at its first character; the rest are
// compared by identity, since attribute names are interned when set, and a
// name put into the dict by hand by value. A name of another class than str
// answers Python's lookup by its own hash and comparison, which only Python
// code can ask: such an element is asked for every operation through Python.
unsigned instance_ops(nb::handle element) {
    static const std::pair<nb::handle, unsigned> ops[] = {
        {names().get_tag, kOwnTag},
        {names().get_attrs, kOwnAttrs},
        {names().get_unicode_attrs, kOwnAttrs},
        {names().get_children, kOwnChildren},
        {names().generate_dom, kOwnGenerateDom}};
    unsigned found = 0;
    visit_field_names(element, [&](PyObject *key) {
        if (!PyUnicode_CheckExact(key)) {
            found = kAllOwn;
            return true;
        }
        if (PyUnicode_GET_LENGTH(key) == 0 || PyUnicode_READ_CHAR(key, 0) != 'g') return false;
        bool by_value = !PyUnicode_CHECK_INTERNED(key);
        for (const auto &[name, op] : ops)
            if (key == name.ptr() || (by_value && PyUnicode_Compare(key, name.ptr()) == 0))
                found |= op;
        return false;
    });
    return found;
}

// How an element renders: its class's answers, less those that an operation
// set on the element itself overrides.
struct ElementOps {
    kelvo_render_fn native;
    bool generic, base_tag, base_attrs, base_children;

    explicit ElementOps(nb::handle element) {
        const TypeInfo &info = class_info(element);
        native = info.native;
        generic = info.generic;
        base_tag = info.base_tag;
        base_attrs = info.base_attrs;
        base_children = info.base_children;
        if (!(native || generic || base_tag || base_attrs || base_children)) return;
        unsigned own = instance_ops(element);
        if (own == 0) return;
        if (own & kOwnGenerateDom) native = nullptr, generic = false;
        if (own & kOwnTag) base_tag = false;
        if (own & kOwnAttrs) base_attrs = false;
        if (own & kOwnChildren) base_children = false;
    }
};

// The package's file and duration helpers; read at each use, as globals are.
nb::handle utils_module() {
    static nb::object module = leaked(nb::module_::import_("velmora.kelvo.utils"));
    return module;
}

// format_timedelta(value), read at each use; while it is the package's own,
// which gives the value's text form, that form is taken without a Python call.
nb::str duration_text(nb::handle value) {
    static nb::handle own = own_function("velmora.kelvo.utils", "format_timedelta");
    nb::object format = nb::getattr(utils_module(), "format_timedelta");
    return format.is(own) ? nb::str(value) : nb::str(format(value));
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
struct EtreeSink : PathSink {
    std::vector<nb::object> open;
    nb::object sub_element = import_attr("xml.etree.ElementTree", "SubElement");

    explicit EtreeSink(nb::handle parent) {
        open.push_back(nb::borrow(parent));
        // SubElement gets a dict of its own every time: what its caller
        // does to the dict changes no element and no later start.
        start = [](kelvo_sink *s, PyObject *tag, PyObject *attrs) {
            auto *self = static_cast<EtreeSink *>(s);
            return guarded([&] {
                nb::object attributes = attrs ? nb::borrow(attrs) : nb::dict();
                self->open.push_back(
                    self->sub_element(self->open.back(), nb::handle(tag), attributes));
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

nb::handle kelvonode_class() { return (PyObject *)base().kelvonode; }

bool is_element(nb::handle value) {
    return PyType_IsSubtype(Py_TYPE(value.ptr()), base().kelvonode);
}

namespace {

// What a weak reference refers to, held; none once it is dead.
nb::object referent(nb::handle reference) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *object;
    if (PyWeakref_GetRef(reference.ptr(), &object) < 0) throw nb::python_error();
    return object ? nb::steal(object) : nb::none();
#else
    return nb::borrow(PyWeakref_GetObject(reference.ptr()));
#endif
}

// The element that `value` is or, for a weak proxy of an element (which
// passes isinstance as the element does), stands for; a null object for any
// other value. A dead proxy raises ReferenceError, as reading it does.
nb::object element_of(nb::handle value) {
    if (is_element(value)) return nb::borrow(value);
    if (!PyWeakref_CheckProxy(value.ptr())) return nb::object();
    nb::object element = referent(value);
    if (element.is_none()) {
        PyErr_SetString(PyExc_ReferenceError, "weakly-referenced object no longer exists");
        throw nb::python_error();
    }
    return is_element(element) ? element : nb::object();
}

}  // namespace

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
    emit_start(sink, tag, nb::handle());
    emit_text(sink, text);
    emit_end(sink);
}

namespace {

// Leaves an entered element when the scope ends, however it ends.
class Entered {
public:
    Entered(kelvo_sink *sink, nb::handle element) : sink_(sink), element_(element) {
        if (sink->enter(sink, element.ptr()) < 0) throw nb::python_error();
    }
    ~Entered() { sink_->leave(sink_, element_.ptr()); }
    Entered(const Entered &) = delete;
    Entered &operator=(const Entered &) = delete;

private:
    kelvo_sink *sink_;
    nb::handle element_;
};

// One level of native nesting, refused beyond Python's recursion limit or
// the rendering's own limit, whichever is lower.
class NativeNesting {
public:
    NativeNesting() : depth_(native_depth()) {
        if (depth_ >= kMaxNativeNesting) {
            PyErr_Format(PyExc_RecursionError,
                         "report elements nest more than %d native renderings deep",
                         kMaxNativeNesting);
            throw nb::python_error();
        }
        if (Py_EnterRecursiveCall(" while rendering a report element")) throw nb::python_error();
        ++depth_;
    }
    ~NativeNesting() {
        --depth_;
        Py_LeaveRecursiveCall();
    }
    NativeNesting(const NativeNesting &) = delete;
    NativeNesting &operator=(const NativeNesting &) = delete;

private:
    int &depth_;
};

// An element of any shape but the generic one: its own renderer, or the
// sink's hook for Python code.
void render_not_generic(nb::handle element, const ElementOps &ops, kelvo_sink *sink) {
    Entered entered(sink, element);
    NativeNesting nesting;
    int status = ops.native ? ops.native(element.ptr(), sink) : sink->foreign(sink, element.ptr());
    if (status < 0 && sink->retry(sink, element.ptr()) != 1) throw nb::python_error();
}

// A new dict of the entries of a dict, as they are; anything else as it is,
// for the sink to refuse.
nb::object copied_if_dict(nb::handle attrs) {
    if (!PyDict_Check(attrs.ptr())) return nb::borrow(attrs);
    nb::dict copy;
    if (PyDict_Update(copy.ptr(), attrs.ptr()) < 0) throw nb::python_error();
    return copy;
}

// The attributes to emit: a new dict of texts, or a null object for none. A
// dict that the element's own get_unicode_attrs returns may be one the
// element keeps, so it is copied as well.
nb::object attrs_of(nb::handle element, const ElementOps &ops) {
    if (!ops.base_attrs) return copied_if_dict(element.attr("get_unicode_attrs")());
    nb::object attrs = nb::getattr(element, names().attrs);
    if (attrs.is_none() || (PyDict_CheckExact(attrs.ptr()) && PyDict_GET_SIZE(attrs.ptr()) == 0))
        return nb::object();
    return unicode_attrs(attrs);
}

nb::object tag_of(nb::handle element, const ElementOps &ops) {
    if (!ops.base_tag) return element.attr("get_tag")();
    return nb::getattr(element, names().tag);
}

// Opens the element's XML element, the tag read first.
void emit_head(kelvo_sink *sink, nb::handle element, const ElementOps &ops) {
    nb::object tag = tag_of(element, ops);
    emit_start(sink, tag, attrs_of(element, ops));
}

// The element's field names in creation order, less the bookkeeping ones.
nb::list child_field_names(nb::handle element) {
    // Taken first and made into a list after: making Python objects may run
    // Python code, which could change the fields being read.
    std::vector<nb::object> taken;
    visit_field_names(element, [&](PyObject *name) {
        taken.push_back(nb::borrow(name));
        return false;
    });
    nb::list field_names;
    for (const nb::object &name : taken)
        if (!is_bookkeeping_field(name)) field_names.append(name);
    return field_names;
}

// The `children` list that the element or its class declares, else the names
// of its own fields.
nb::object own_children_of(nb::handle element) {
    if (nb::object declared = optional_field(element, names().children); declared.is_valid())
        return declared;
    return child_field_names(element);
}

nb::object iterate(nb::handle iterable) {
    PyObject *iterator = PyObject_GetIter(iterable.ptr());
    if (!iterator) throw nb::python_error();
    return nb::steal(iterator);
}

// The generic shape, walked with an explicit stack of open elements instead of
// recursion. A child of the generic shape opens on the stack; any other
// element renders through render_not_generic.
class GenericWalk {
public:
    explicit GenericWalk(kelvo_sink *sink) : sink_(sink) {}
    ~GenericWalk() {
        while (!open_.empty()) {
            sink_->leave(sink_, open_.back().element.ptr());
            open_.pop_back();
        }
    }
    GenericWalk(const GenericWalk &) = delete;
    GenericWalk &operator=(const GenericWalk &) = delete;

    void run(nb::handle root, const ElementOps &ops) {
        open(root, ops);
        while (!open_.empty()) {
            try {
                step();
            } catch (nb::python_error &error) {
                error.restore();
                resume_after_retry();
            }
        }
    }

private:
    // An element whose XML element is open, and how far the walk has come
    // through its children: the names that `get_children` gave, and a list
    // field among them.
    struct Open {
        nb::object element;
        nb::object names;
        nb::object list, list_name;
        Py_ssize_t next_item = 0;
    };

    void open(nb::handle element, const ElementOps &ops) {
        if (sink_->enter(sink_, element.ptr()) < 0) throw nb::python_error();
        // On the stack at once, so that the destructor leaves it if what
        // follows fails.
        open_.emplace_back();
        open_.back().element = nb::borrow(element);
        emit_head(sink_, element, ops);
        Open &top = open_.back();
        top.names = iterate(ops.base_children ? own_children_of(element)
                                              : element.attr("get_children")());
    }

    // A failure ends the walk, unless the sink takes it back by rendering one
    // of the open elements again its own way: the walk then goes on after it.
    void resume_after_retry() {
        for (size_t i = open_.size(); i-- > 0;) {
            if (sink_->retry(sink_, open_[i].element.ptr()) == 1) {
                open_.resize(i);  // the sink has left them
                return;
            }
        }
        throw nb::python_error();
    }

    void close() {
        emit_end(sink_);
        sink_->leave(sink_, open_.back().element.ptr());
        open_.pop_back();
    }

    // Renders the next child of the innermost open element, or closes it.
    void step() {
        Open &top = open_.back();
        if (top.list.is_valid()) {
            if (top.next_item < PyList_GET_SIZE(top.list.ptr())) {
                // The size is read at each step, as Python walks a list; the
                // item in hand is held while it renders.
                nb::object item = nb::borrow(PyList_GET_ITEM(top.list.ptr(), top.next_item++));
                nb::object holder = top.element, name = top.list_name;
                list_item(holder, name, item);
                return;
            }
            top.list = top.list_name = nb::object();
        }
        nb::object name, value;
        if (!next_field(top, name, value)) return close();
        if (PyList_Check(value.ptr())) {
            top.list = value;
            top.list_name = name;
            top.next_item = 0;
            return;
        }
        nb::object holder = top.element;
        field(holder, name, value);
    }

    // The next child field name and its value; each is held while it renders,
    // since a child's rendering may rebind the field.
    bool next_field(Open &top, nb::object &name, nb::object &value) {
        PyObject *next = PyIter_Next(top.names.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw nb::python_error();
            return false;
        }
        name = nb::steal(next);
        value = kelvo::field(top.element, name);
        return true;
    }

    // One child field by the generic rules: nothing for none, an element
    // through its own rendering, anything else as a simple child.
    void field(nb::handle holder, nb::handle name, nb::handle value) {
        PyObject *v = value.ptr();
        if (v == Py_None) return;
        if (!PyUnicode_Check(v) && !PyLong_Check(v) && !PyFloat_Check(v))
            if (nb::object child = element_of(value); child.is_valid()) return element(child);
        emit_simple(sink_, name, value_text(holder, value));
    }

    // A list item: an element renders itself; any other item is written as
    // a simple child named after the list's field, so that whatever a client
    // stored in a list (none, a struct, a text) reaches the report.
    void list_item(nb::handle holder, nb::handle list_name, nb::handle item) {
        if (nb::object child = element_of(item); child.is_valid()) return element(child);
        emit_simple(sink_, list_name, value_text(holder, item));
    }

    void element(nb::handle child) {
        ElementOps ops(child);
        if (ops.generic)
            open(child, ops);
        else
            render_not_generic(child, ops, sink_);
    }

    kelvo_sink *sink_;
    std::vector<Open> open_;
};

}  // namespace

void render(nb::handle element, kelvo_sink *sink) {
    ElementOps ops(element);
    if (ops.generic)
        GenericWalk(sink).run(element, ops);
    else
        render_not_generic(element, ops, sink);
}

void render_generic(nb::handle element, kelvo_sink *sink) {
    GenericWalk(sink).run(element, ElementOps(element));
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
    if (PyDelta_Check(v)) return duration_text(value);
    PyObject *text = PyObject_Str(v);
    if (text) return nb::steal<nb::str>(text);
    PyErr_Clear();
    return nb::repr(value);
}

namespace {

// Copies the entries of the dict `attrs` into `out` while every key and
// value is a str of the str class itself, whose text form is itself; stops
// at the first other entry and answers false. Runs no Python code: `out` is
// a new dict of texts, which no Python code reaches either.
bool copy_plain_texts(PyObject *attrs, PyObject *out) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(attrs, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || !PyUnicode_CheckExact(value)) return false;
        if (PyDict_SetItem(out, key, value) < 0) throw nb::python_error();
    }
    return true;
}

nb::object text_of(nb::handle value, TextValues values) {
    if (values == TextValues::kept && PyUnicode_Check(value.ptr())) return nb::borrow(value);
    return nb::str(value);
}

}  // namespace

nb::dict attrs_as_texts(nb::handle attrs, TextValues values) {
    nb::dict result;
    if (attrs.is_none()) return result;
    nb::object source = nb::borrow(attrs);
    if (PyDict_CheckExact(attrs.ptr())) {
        if (copy_plain_texts(attrs.ptr(), result.ptr())) return result;
        result = nb::dict();
    } else {
        // Any other mapping is read as Python's dict() reads it.
        nb::dict copied;
        if (PyDict_Merge(copied.ptr(), attrs.ptr(), 1) < 0) throw nb::python_error();
        source = copied;
    }
    for (const auto &[key, value] : held_items(source))
        if (PyDict_SetItem(result.ptr(), key.ptr(), text_of(value, values).ptr()) < 0)
            throw nb::python_error();
    return result;
}

nb::dict unicode_attrs(nb::handle attrs) { return attrs_as_texts(attrs, TextValues::converted); }

nb::object element_tag(nb::handle element) { return tag_of(element, ElementOps(element)); }

void emit_element_start(kelvo_sink *sink, nb::handle element) {
    emit_head(sink, element, ElementOps(element));
}

nb::dict element_unicode_attrs(nb::handle element) {
    nb::object attrs = attrs_of(element, ElementOps(element));
    return attrs.is_valid() ? nb::borrow<nb::dict>(attrs) : nb::dict();
}

nb::object own_children(nb::handle element) { return own_children_of(element); }

namespace {

// The getter of `__dict__` in a class made by a class statement: the one
// that vars() reaches on such an instance.
getter plain_instance_dict_getter() {
    static const getter plain = [] {
        nb::object cls = nb::handle((PyObject *)&PyType_Type)("plain", nb::tuple(), nb::dict());
        PyObject *dict = instance_lookup((PyTypeObject *)cls.ptr(), names().instance_dict);
        if (!dict || Py_TYPE(dict) != &PyGetSetDescr_Type)
            throw std::logic_error("a plain class has no __dict__ descriptor");
        return ((PyGetSetDescrObject *)dict)->d_getset->get;
    }();
    return plain;
}

// True when vars() on instances of `type` reads the instance fields that
// kelvo_visit_fields reads in place.
bool reads_fields_plainly(PyTypeObject *type) {
    if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT) || !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) ||
        type->tp_getattro != PyObject_GenericGetAttr)
        return false;
    PyObject *dict = instance_lookup(type, names().instance_dict);
    return dict && Py_TYPE(dict) == &PyGetSetDescr_Type &&
           ((PyGetSetDescrObject *)dict)->d_getset->get == plain_instance_dict_getter();
}

}  // namespace

bool own_fields_in_place(nb::handle obj, HeldItems &fields) {
    if (!reads_fields_plainly(Py_TYPE(obj.ptr()))) return false;
    fields.clear();
    auto hold = [](PyObject *name, PyObject *value, void *held) {
        static_cast<HeldItems *>(held)->emplace_back(nb::borrow(name), nb::borrow(value));
        return 0;
    };
    if (kelvo_visit_fields(obj.ptr(), hold, &fields) < 0) throw nb::python_error();
    return true;
}

PathSink::PathSink() {
    enter = [](kelvo_sink *s, PyObject *element) {
        return guarded([&] { static_cast<PathSink *>(s)->enter_element(element); });
    };
    leave = [](kelvo_sink *s, PyObject *element) {
        static_cast<PathSink *>(s)->leave_element(element);
    };
    retry = [](kelvo_sink *, PyObject *) { return 0; };
}

namespace {
// Up to this depth the path is scanned; deeper, a set is kept. The set is
// dropped again only well below, so that a walk about this depth does not
// rebuild it at every element.
constexpr size_t kScannedPath = 64, kSetDropped = 32;
}  // namespace

void PathSink::enter_element(PyObject *element) {
    bool seen;
    if (path_.size() < kScannedPath) {
        seen = std::find(path_.begin(), path_.end(), element) != path_.end();
    } else {
        if (deep_.empty()) deep_.insert(path_.begin(), path_.end());
        seen = !deep_.insert(element).second;
    }
    if (seen) {
        PyErr_Format(PyExc_ValueError, "the report element %R contains itself", element);
        throw nb::python_error();
    }
    path_.push_back(element);
}

bool PathSink::leave_element(PyObject *element) {
    if (path_.empty() || path_.back() != element) return false;
    path_.pop_back();
    if (!deep_.empty()) {
        deep_.erase(element);
        if (path_.size() < kSetDropped) deep_.clear();
    }
    return true;
}

size_t PathSink::path_index(PyObject *element) const {
    return static_cast<size_t>(std::find(path_.rbegin(), path_.rend(), element).base() -
                               path_.begin()) -
           1;
}

void PathSink::leave_from(size_t index) {
    while (path_.size() > index) leave_element(path_.back());
}

void render_into_etree(nb::handle parent, nb::handle element, Renderer renderer) {
    EtreeSink sink(parent);
    renderer(element, &sink);
}

void render_into_etree(nb::handle parent, nb::handle element) {
    EtreeSink sink(parent);
    render(element, &sink);
}

void publish_base(nb::module_ &m, nb::handle kelvonode) {
    // Kept for the process, as the base module is.
    static kelvo_base made;
    made.kelvonode = (PyTypeObject *)nb::borrow(kelvonode).release().ptr();
    for (int operation = 0; operation < KELVO_RENDERING_OPERATIONS; ++operation) {
        PyObject *own = instance_lookup(made.kelvonode, operation_name(operation));
        if (!own) throw std::logic_error("KelvoNode lacks a rendering operation");
        made.base_operations[operation] = nb::borrow(own).release().ptr();
    }
    made.depth = &thread_native_depth;
    PyObject *capsule = PyCapsule_New(&made, KELVO_BASE_CAPSULE, nullptr);
    if (!capsule) throw nb::python_error();
    m.attr("_base") = nb::steal(capsule);
    published_base = &made;
}

nb::object make_render_capsule(kelvo_render_fn fn, const char *name) {
    PyObject *cap = PyCapsule_New((void *)fn, name, nullptr);
    if (!cap) throw nb::python_error();
    return nb::steal(cap);
}

void attach_renderer(ClassBuilder &builder, nb::object generate_dom, nb::object capsule) {
    if (PyCapsule_SetContext(capsule.ptr(), generate_dom.ptr()) < 0) throw nb::python_error();
    builder.attr("generate_dom", generate_dom);
    builder.attr("__kelvo_render__", capsule);
}

void attach_renderer(ClassBuilder &builder, nb::object generate_dom, kelvo_render_fn fn) {
    attach_renderer(builder, std::move(generate_dom), make_render_capsule(fn));
}

ClassBuilder &with_generic_renderer(ClassBuilder &builder) {
    kelvo_render_fn fn = [](PyObject *element, kelvo_sink *sink) {
        return call_renderer(&render_generic, element, sink);
    };
    attach_renderer(builder, generate_dom_function<&render_generic>(),
                    make_render_capsule(fn, KELVO_GENERIC_RENDER_CAPSULE));
    return builder;
}

}  // namespace kelvo
