// The element rendering: dispatch to each element's own shape, the generic
// shape of the base element, the value rules for simple children, and the
// sink that builds xml.etree.ElementTree elements.
#pragma once

#include "kelvo/held.h"
#include "kelvo/sink.h"
#include "kelvo/support.h"

#include <functional>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

namespace kelvo {

// The base element class, as the base module published it (see kelvo_base).
nb::handle kelvonode_class();
bool is_element(nb::handle value);

// Publishes in the base module `m`, once KelvoNode is built, what every
// module's rendering compares against: the class, its own operations as
// created (so that an operation replaced later, on the class or by a patch,
// is called), and the native nesting counter shared by all modules.
void publish_base(nb::module_ &m, nb::handle kelvonode);

// Sink calls that throw nb::python_error on failure. `attrs` is a dict made
// for this start alone, or a null handle for none.
void emit_start(kelvo_sink *sink, nb::handle tag, nb::handle attrs);
void emit_text(kelvo_sink *sink, nb::handle text);
void emit_end(kelvo_sink *sink);
// Emits <tag>text</tag> with no attributes.
void emit_simple(kelvo_sink *sink, nb::handle tag, nb::handle text);
// Opens the element's own XML element: its tag, then its attributes (see
// element_tag and element_unicode_attrs), read in that order, as Python
// code reads them: reading the tag may change the attributes.
void emit_element_start(kelvo_sink *sink, nb::handle element);

// How many native renderings may nest on one thread: Python's own recursion
// limit can be raised far past what the C stack holds, so the rendering keeps
// a limit of its own.
constexpr int kMaxNativeNesting = 1000;

// Renders any element into the sink: the generic shape by an iterative walk,
// an own native shape through its renderer, and an element whose
// `generate_dom` is Python code through the sink's `foreign` hook.
void render(nb::handle element, kelvo_sink *sink);

// The generic shape: one element named by the tag, with the text forms of
// `attrs`, and one child per child field. Nested elements of the generic
// shape are walked with an explicit stack, so no depth of nesting can
// exhaust the C stack.
void render_generic(nb::handle element, kelvo_sink *sink);

// The text of a simple child for `value`, by the value rules.
nb::str value_text(nb::handle element, nb::handle value);

// How attribute values become texts: each by str(), or every str (of any
// str class) kept as it is and the rest by str().
enum class TextValues { converted, kept };

// A new dict of the entries of the mapping `attrs` (none: empty), each value
// as a text. The entries are held while their values are converted, so a
// conversion that changes `attrs` changes nothing that is read.
nb::dict attrs_as_texts(nb::handle attrs, TextValues values);

// `get_unicode_attrs` semantics: a new dict of the text forms of `attrs`.
nb::dict unicode_attrs(nb::handle attrs);

// The element's tag and attributes, through the element's own operations
// whenever Python would not find the base ones. The attributes are a new
// dict, read after the tag, as `get_unicode_attrs` gives them.
nb::object element_tag(nb::handle element);
nb::dict element_unicode_attrs(nb::handle element);
// The base `get_children`: the `children` list, else the element's own fields
// in creation order without the bookkeeping fields.
nb::object own_children(nb::handle element);

// The object's own fields as vars(obj) lists them, each name and value held,
// read where the interpreter keeps them, so that no instance dict is built.
// That is done for an object whose class reads its fields the plain way
// (generic attribute lookup, the instance dict of a class statement);
// returns false, having read nothing, for any other object.
bool own_fields_in_place(nb::handle obj, HeldItems &fields);

// Runs `f` at the C boundary of the sink interface: 0 on success, -1 with a
// Python exception set on failure (C++ errors become MemoryError or
// RuntimeError), so that no C++ exception crosses a module boundary.
template <typename F>
int guarded(F &&f) {
    try {
        f();
        return 0;
    } catch (nb::python_error &e) {
        e.restore();
        return -1;
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return -1;
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return -1;
    }
}

// The base of the sinks: keeps the elements whose rendering is under way, so
// that an element that contains itself fails with a clear error instead of
// being walked until memory runs out.
struct PathSink : kelvo_sink {
    PathSink();

protected:
    void enter_element(PyObject *element);
    // Leaves `element` when it is the innermost one; an element that a retry
    // has left already is passed over.
    bool leave_element(PyObject *element);
    // The position of `element` on the path, counted from the outermost.
    size_t path_index(PyObject *element) const;
    // Leaves every element from `index` on.
    void leave_from(size_t index);

private:
    // The path, innermost last. Its elements are held by the renderings that
    // entered them. Membership is looked up in a set only while the path is
    // deep, so that shallow trees pay no hashing.
    std::vector<PyObject *> path_;
    std::unordered_set<PyObject *> deep_;
};

// A native rendering: emits an element's own shape to a sink.
using Renderer = void (*)(nb::handle element, kelvo_sink *sink);

// Calls a native renderer at the C boundary (see guarded).
inline int call_renderer(Renderer renderer, PyObject *element, kelvo_sink *sink) {
    return guarded([&] { renderer(element, sink); });
}

// Renders `element` under the ElementTree element `parent` with `renderer`.
void render_into_etree(nb::handle parent, nb::handle element, Renderer renderer);
// The same through the element's own rendering, whatever its shape.
void render_into_etree(nb::handle parent, nb::handle element);

// Adds `generate_dom(parent)` and the render capsule for `renderer` to a
// class being built: the one way a native shape is attached to a class.
template <Renderer renderer>
ClassBuilder &with_renderer(ClassBuilder &builder);
// The same for the generic shape, marked so that every module walks it.
ClassBuilder &with_generic_renderer(ClassBuilder &builder);

nb::object make_render_capsule(kelvo_render_fn fn, const char *name = KELVO_RENDER_CAPSULE);
void attach_renderer(ClassBuilder &builder, nb::object generate_dom, nb::object capsule);
void attach_renderer(ClassBuilder &builder, nb::object generate_dom, kelvo_render_fn fn);

template <Renderer renderer>
nb::object generate_dom_function() {
    return nb::cpp_function(
        [](nb::handle self, nb::handle parent) { render_into_etree(parent, self, renderer); },
        nb::name("generate_dom"), nb::is_method(), nb::arg("parent").none());
}

template <Renderer renderer>
ClassBuilder &with_renderer(ClassBuilder &builder) {
    kelvo_render_fn fn = [](PyObject *element, kelvo_sink *sink) {
        return call_renderer(renderer, element, sink);
    };
    attach_renderer(builder, generate_dom_function<renderer>(), fn);
    return builder;
}

}  // namespace kelvo
