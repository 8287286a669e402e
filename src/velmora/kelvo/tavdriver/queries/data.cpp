// The helpers that the data requests, queries and reports share.
#include "queries/data.h"

#include <climits>

namespace tavdriver {

nb::object wire_value(nb::handle value) {
    // Booleans are Python integers too; this test lets them through unchanged instead of treating
    // them as numbers.
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return nb::borrow(value);
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // A result of -1 can be a real value, so only a pending error means the conversion failed.
    if (number == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow == 0 && number >= INT32_MIN && number <= INT32_MAX) return nb::borrow(value);
    // Any value outside 32 bits, including one too big for a long long, goes as text: 3000000000
    // becomes "3000000000".
    return nb::str(value);
}

nb::object wire_key(nb::handle key) {
    if (PyUnicode_Check(key.ptr())) return nb::borrow(key);
    return nb::str(key);
}

nb::object upper_case_result(nb::handle value) {
    nb::object text = PyUnicode_Check(value.ptr()) ? nb::borrow(value) : kelvo::text_form(value);
    return text.attr("upper")();
}

nb::object run_entries(nb::handle context, const char *name) {
    return kelvo::field(kelvo::field(context, "runinfo"), name);
}

}  // namespace tavdriver
