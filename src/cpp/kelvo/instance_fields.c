/* Reads the names of an object's instance fields in place (instance_fields.h):
   the one place that knows the interpreter's layout of inline values. */
#include <patchlevel.h>

/* The layouts read here are those of CPython 3.11 to 3.13; any other version
   is read through its instance dict. */
#define KELVO_READS_INLINE_VALUES (PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000)

#if KELVO_READS_INLINE_VALUES
#define Py_BUILD_CORE 1
#endif
#include "kelvo/instance_fields.h"

#if KELVO_READS_INLINE_VALUES
/* The interpreter's internal headers are not written for -Wextra. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include "internal/pycore_dict.h"
#include "internal/pycore_object.h"
#pragma GCC diagnostic pop
#endif

static int visit_dict(PyObject *dict, kelvo_field_visitor visit, void *arg) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        int answer = visit(key, value, arg);
        if (answer) return answer;
    }
    return 0;
}

/* Through the instance dict, made when the object has none yet. */
static int visit_instance_dict(PyObject *obj, kelvo_field_visitor visit, void *arg) {
    PyObject *dict = PyObject_GenericGetDict(obj, NULL);
    if (!dict) return -1;
    int answer = visit_dict(dict, visit, arg);
    Py_DECREF(dict);
    return answer;
}

#if KELVO_READS_INLINE_VALUES

/* The values' entry at insertion position `i`, and the number of positions. */
#if PY_VERSION_HEX >= 0x030D0000
static uint8_t values_count(PyDictValues *values) { return values->size; }
static uint8_t values_entry(PyDictValues *values, uint8_t i) {
    return get_insertion_order_array(values)[i];
}
#else
/* Before the values: [-1] the prefix size, [-2] the count, [-3 - i] the
   entry inserted at position i. */
static uint8_t values_count(PyDictValues *values) { return ((uint8_t *)values)[-2]; }
static uint8_t values_entry(PyDictValues *values, uint8_t i) {
    return ((uint8_t *)values)[-3 - (int)i];
}
#endif

static int visit_values(PyTypeObject *type, PyDictValues *values, kelvo_field_visitor visit,
                        void *arg) {
    PyDictKeysObject *keys = ((PyHeapTypeObject *)type)->ht_cached_keys;
    if (!keys || !DK_IS_UNICODE(keys)) {
        PyErr_SetString(PyExc_SystemError, "an object's inline values have no shared keys");
        return -1;
    }
    PyDictUnicodeEntry *entries = DK_UNICODE_ENTRIES(keys);
    uint8_t count = values_count(values);
    for (uint8_t i = 0; i < count; i++) {
        uint8_t entry = values_entry(values, i);
        if (entry >= keys->dk_nentries || !values->values[entry]) continue;
        int answer = visit(entries[entry].me_key, values->values[entry], arg);
        if (answer) return answer;
    }
    return 0;
}

/* The object's inline values while they hold its fields, else NULL. */
static PyDictValues *inline_values(PyObject *obj) {
#if PY_VERSION_HEX >= 0x030D0000
    if (!(Py_TYPE(obj)->tp_flags & Py_TPFLAGS_INLINE_VALUES)) return NULL;
    PyDictValues *values = _PyObject_InlineValues(obj);
    return values->valid ? values : NULL;
#elif PY_VERSION_HEX >= 0x030C0000
    PyDictOrValues dorv = *_PyObject_DictOrValuesPointer(obj);
    return _PyDictOrValues_IsValues(dorv) ? _PyDictOrValues_GetValues(dorv) : NULL;
#else
    return *_PyObject_ValuesPointer(obj);
#endif
}

/* The object's managed dict, or NULL when it has none yet. */
static PyObject *managed_dict(PyObject *obj) {
#if PY_VERSION_HEX >= 0x030D0000
    return (PyObject *)_PyObject_GetManagedDict(obj);
#elif PY_VERSION_HEX >= 0x030C0000
    PyDictOrValues dorv = *_PyObject_DictOrValuesPointer(obj);
    return _PyDictOrValues_IsValues(dorv) ? NULL : _PyDictOrValues_GetDict(dorv);
#else
    return *_PyObject_ManagedDictPointer(obj);
#endif
}

int kelvo_visit_fields(PyObject *obj, kelvo_field_visitor visit, void *arg) {
    PyTypeObject *type = Py_TYPE(obj);
    /* Only a class made by a class statement or type() keeps the shared
       keys that the inline values are read with. */
    if ((type->tp_flags & Py_TPFLAGS_MANAGED_DICT) && (type->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
        PyDictValues *values = inline_values(obj);
        if (values) return visit_values(type, values, visit, arg);
        PyObject *dict = managed_dict(obj);
        return dict ? visit_dict(dict, visit, arg) : 0;
    }
    return visit_instance_dict(obj, visit, arg);
}

#else

int kelvo_visit_fields(PyObject *obj, kelvo_field_visitor visit, void *arg) {
    return visit_instance_dict(obj, visit, arg);
}

#endif

/* A name visitor, called from a field visitor. */
struct name_visit {
    kelvo_name_visitor visit;
    void *arg;
};

static int visit_name_of(PyObject *name, PyObject *value, void *arg) {
    (void)value;
    struct name_visit *names = (struct name_visit *)arg;
    return names->visit(name, names->arg);
}

int kelvo_visit_field_names(PyObject *obj, kelvo_name_visitor visit, void *arg) {
    struct name_visit names = {visit, arg};
    return kelvo_visit_fields(obj, visit_name_of, &names);
}
