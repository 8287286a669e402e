/* The names of an object's instance fields, read where the interpreter keeps
   them, without building the object's instance dict. */
#pragma once

#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Called with each field name (and value), both borrowed; a nonzero answer
   stops the visit. It must not run Python code or change the object (no
   allocation of Python objects): to use them later, it holds them. */
typedef int (*kelvo_name_visitor)(PyObject *name, void *arg);
typedef int (*kelvo_field_visitor)(PyObject *name, PyObject *value, void *arg);

/* Calls `visit` with the name of each instance field of `obj` in creation
   order, as vars(obj) would list them, and returns the first nonzero answer
   of `visit`, else 0; -1 with an exception set when the object's fields
   cannot be read.

   CPython 3.11 and later keep the fields of an object of a plain class in the
   object itself (inline values with keys shared by the class) until something
   asks for its `__dict__`; building that dict costs memory and, on 3.11 and
   3.12, slows every later read of the object's fields. No public call lists
   the fields without building it, so on 3.11 to 3.13 this one reads the
   interpreter's own layout, and the dict where the object has one already;
   on other versions it asks for the dict as Python code would. */
int kelvo_visit_field_names(PyObject *obj, kelvo_name_visitor visit, void *arg);

/* The same with each field's value, as vars(obj) holds it. */
int kelvo_visit_fields(PyObject *obj, kelvo_field_visitor visit, void *arg);

#ifdef __cplusplus
}
#endif
