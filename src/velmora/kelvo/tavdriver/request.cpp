// The shared steps of every request: logging, checked C API results, the
// request struct, argument tables, the client's current context and stack,
// and the hand-over of invalid requests.
#include "request.h"

#include <string>

namespace tavdriver {

// Calls the method named by `level` on the driver's `_log` attribute with the message; for
// example, level "info" runs driver._log.info(message). nb::getattr raises if the driver has no
// `_log`.
void log_at(nb::handle driver, const char *level, nb::handle message) {
    nb::getattr(driver, "_log").attr(level)(message);
}

// Applies Python's `%` string formatting to format and values through PyUnicode_Format. A failure,
// such as a mismatch in the number of values, surfaces as an exception through checked.
nb::str percent_format(nb::handle format, nb::handle values) {
    return nb::borrow<nb::str>(checked(PyUnicode_Format(format.ptr(), values.ptr())));
}

// Takes the result of a C API call that returns a new reference. Null means a Python error is set,
// and it is rethrown as nb::python_error. Otherwise steal takes ownership without adding a
// reference, so callers must pass only new references.
nb::object checked(PyObject *result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// Only a dict is accepted. Any other struct raises TypeError naming its type, so later lookups in
// fields_ can assume dict behaviour.
nb::dict request_struct(nb::handle kwargs) {
    if (!PyDict_Check(kwargs.ptr()))
        throw nb::type_error(("a request takes one struct of named values, not " +
                              nb::cast<std::string>(kelvo::bare_type_name(kwargs)))
                                 .c_str());
    // borrow shares the caller's dict object, so writes made through Request::fields() change that
    // same dict.
    return nb::borrow<nb::dict>(kwargs);
}

// Builds one list entry per spec with kelvo::row, resolving the kind text through
// kelvo::builtin_kind. release() gives up the list's reference without decrementing it, so the
// table is never freed.
nb::handle rows(std::initializer_list<RowSpec> specs) {
    nb::list table;
    for (const RowSpec &spec : specs) {
        table.append(kelvo::row(spec.name, spec.mandatory, kelvo::builtin_kind(spec.kind)));
    }
    return table.release();
}

nb::handle identity_rows() {
    // The static is built on the first call only, and later calls return the same list: pid and
    // clienthost, both required, of kind "str".
    static nb::handle table = rows({required("pid"), required("clienthost")});
    return table;
}

bool is_a(nb::handle value, const char *cls) {
    // PyObject_IsInstance returns 1 for true, 0 for false and -1 with a Python error set.
    int result = PyObject_IsInstance(value.ptr(), globals(cls).ptr());
    if (result < 0) throw nb::python_error();
    return result == 1;
}

// Unlike get, which yields a null object, a missing name raises KeyError, for example "the request
// struct has no 'pid'".
nb::object Request::operator[](const char *name) const {
    nb::object value = get(name);
    if (!value.is_valid())
        throw nb::key_error((std::string("the request struct has no '") + name + "'").c_str());
    return value;
}

// The client's clienthost and pid select whose current context is read. A struct lacking either
// raises KeyError before the driver is asked.
nb::object Request::current() const {
    return current_context(driver_, (*this)["clienthost"], (*this)["pid"]);
}

// Passes the same identity as current(), so a push lands on the stack that current() later reads.
void Request::push(nb::handle element) const {
    driver_.attr("_push_context")(element, (*this)["clienthost"], (*this)["pid"]);
}

// Removes from the same per-client stack that push and current use.
void Request::pop() const { driver_.attr("_pop_context")((*this)["clienthost"], (*this)["pid"]); }

nb::object hand_over_invalid(nb::handle driver, const char *type, nb::handle clienthost,
                             nb::handle pid, nb::dict details) {
    // These writes replace any keys of the same names already in details, and the caller's dict
    // sees them.
    details["request_type"] = type;
    details["clienthost"] = clienthost;
    details["pid"] = pid;
    return kelvo::call_named(nb::getattr(driver, "_handle_invalid_request"), details);
}

nb::object Request::invalid(const char *type, nb::dict details) const {
    return hand_over_invalid(driver_, type, (*this)["clienthost"], (*this)["pid"], details);
}

// Reports an operation that the current context cur cannot perform, under the type
// "invalid_operation".
nb::object Request::invalid_operation(nb::handle cur, const char *operation) const {
    nb::dict details;
    details["cur_ctx"] = cur;
    details["operation"] = operation;
    return invalid("invalid_operation", details);
}

nb::object Request::invalid_start(nb::handle cur, const char *received) const {
    nb::dict details;
    details["cur_ctx"] = cur;
    // received is a name resolved through globals, so received_ctx holds the bound class, not an
    // instance.
    details["received_ctx"] = globals(received);
    return invalid("invalid_start_request", details);
}

nb::object Request::invalid_stop(nb::handle cur, nb::handle received) const {
    nb::dict details;
    details["cur_ctx"] = cur;
    // Unlike invalid_start, the stop case passes the received object itself.
    details["received_ctx"] = received;
    return invalid("invalid_stop_request", details);
}

}  // namespace tavdriver
