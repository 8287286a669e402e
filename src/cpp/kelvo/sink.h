/* The rendering interface shared between extension modules.
 *
 * Every rendering emits start-element, text and end-element events to a sink.
 * Modules only meet through Python objects, so the interface is plain C: a
 * sink is a struct of function pointers, and an element class whose shape is
 * native publishes its renderer as the capsule `__kelvo_render__` on the class
 * (the capsule's context is the class's own `generate_dom`, so a subclass that
 * overrides `generate_dom` in Python is never mistaken for a native one). A
 * class of the generic shape names its capsule KELVO_GENERIC_RENDER_CAPSULE:
 * every module walks that shape itself, so nested generic elements need no
 * recursion. Every function returns 0, or -1 with a Python exception set. */
#pragma once

#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kelvo_sink kelvo_sink;

struct kelvo_sink {
    /* Opens an element; `attrs` is NULL for none, else a dict of text values
     * made for this start alone, which the sink may hand on: never an
     * element's own dict nor one shared between starts. */
    int (*start)(kelvo_sink *sink, PyObject *tag, PyObject *attrs);
    /* Sets the text of the open element. */
    int (*text)(kelvo_sink *sink, PyObject *text);
    /* Closes the open element. */
    int (*end)(kelvo_sink *sink);
    /* Renders an element whose `generate_dom` is Python code. */
    int (*foreign)(kelvo_sink *sink, PyObject *element);
    /* Mark the start and the end of an element's rendering, the innermost
     * last. `enter` fails with ValueError for an element whose rendering is
     * already under way, that is one that contains itself. */
    int (*enter)(kelvo_sink *sink, PyObject *element);
    void (*leave)(kelvo_sink *sink, PyObject *element);
    /* Called, with a Python error set, when the rendering of an entered
     * element failed. Returns 1 when the failure was the sink's own request
     * to render that element again another way, which it has now done: the
     * error is cleared, and the element and everything entered inside it are
     * left. Otherwise returns 0 with an error set. */
    int (*retry)(kelvo_sink *sink, PyObject *element);
};

typedef int (*kelvo_render_fn)(PyObject *element, kelvo_sink *sink);

#define KELVO_RENDER_CAPSULE "velmora.kelvo.render"
#define KELVO_GENERIC_RENDER_CAPSULE "velmora.kelvo.render.generic"

/* How deeply native renderings nest on the calling thread, one counter for
 * every module. */
typedef int *(*kelvo_depth_fn)(void);

/* The base operations that a rendering reads straight from the element
 * while an element's class keeps them. */
enum {
    KELVO_GET_TAG,
    KELVO_GET_ATTRS,
    KELVO_GET_UNICODE_ATTRS,
    KELVO_GET_CHILDREN,
    KELVO_RENDERING_OPERATIONS
};

/* What the base module publishes for every other module once it has built
 * KelvoNode, kept for the process: the class itself, its own rendering
 * operations as built (held here only, where no Python code reaches them),
 * and the nesting counter. It is the
 * capsule `_base` of the base module, whose name check no other Python
 * object passes: a module attribute rebound by Python code makes a later
 * import fail, never hands out another type. */
typedef struct {
    PyTypeObject *kelvonode;
    PyObject *base_operations[KELVO_RENDERING_OPERATIONS];
    kelvo_depth_fn depth;
} kelvo_base;
#define KELVO_BASE_CAPSULE "velmora.kelvo.toplevel.kelvonode._base"

#ifdef __cplusplus
}
#endif
