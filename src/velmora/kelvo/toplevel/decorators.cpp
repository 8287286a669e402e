// log_it: wraps a handler so that each call is traced in the debug log
// (entering banner, arguments, result or error, exiting banner).
#include "kelvo/support.h"

namespace nb = nanobind;

namespace {

const char *const kModule = "velmora.kelvo.toplevel.decorators";

kelvo::ModuleGlobals globals;

nb::object logger() {
    static nb::object log =
        nb::borrow(kelvo::import_attr("logging", "getLogger")(kModule).release());
    return log;
}

void debug(nb::handle message) { logger().attr("debug")(message); }

template <typename Pattern, typename Value>
void debug(const Pattern &pattern, const Value &value) {
    logger().attr("debug")(pattern, value);
}

// The wrapper's __call__: the arguments record is built on every call; the
// other records are formatted by logging only when written.
nb::object call_logged(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::object func = nb::getattr(self, "__wrapped__");
    nb::object name = nb::getattr(func, "__name__");
    nb::object in_log = globals("in_log");
    nb::object out_log = globals("out_log");
    debug(in_log, name);
    debug(nb::str(nb::str("Arguments are: ") + kelvo::printable_form(args) + nb::str(", ") +
                  kelvo::printable_form(kwargs)));
    nb::object result;
    try {
        result = func(*args, **kwargs);
    } catch (nb::python_error &error) {
        // Interrupts and exit requests are no ordinary errors: no record.
        if (error.matches(PyExc_Exception)) debug("Exception %s", error.value());
        debug(out_log, name);
        throw;
    }
    debug("Returning %s", result);
    debug(out_log, name);
    return result;
}

// Binds the wrapper like a function: through an instance it becomes a method.
nb::object bind_logged(nb::handle self, nb::handle instance, nb::handle /*owner*/) {
    if (instance.is_none()) return nb::borrow(self);
    return kelvo::import_attr("types", "MethodType")(self, instance);
}

// log_it(func): the wrapper carries func's name, qualified name, module,
// documentation and attributes, and keeps func as __wrapped__.
nb::object log_it(nb::handle func) {
    nb::object wrapper = globals("LoggedCall")();
    return kelvo::import_attr("functools", "update_wrapper")(wrapper, func);
}

}  // namespace

// Module decorators: the banner texts in_log and out_log, the wrapper class
// LoggedCall and the decorator log_it.
NB_MODULE(decorators, m) {
    globals.bind(m);
    m.attr("in_log") = "############### Entering %s ###############";
    m.attr("out_log") = "############### Exiting %s  ###############";
    kelvo::ClassBuilder("LoggedCall", kModule, nb::handle((PyObject *)&PyBaseObject_Type))
        .attr("__doc__", nb::str("A handler wrapped by log_it."))
        .method("__call__", &call_logged)
        .method("__get__", &bind_logged, nb::arg("instance").none(),
                nb::arg("owner").none() = nb::none())
        .build(m);
    m.def("log_it", &log_it, nb::arg("func").none(),
          "Wraps `func` so that every call is traced in the debug log.");
}
