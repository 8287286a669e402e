// log_it: wraps a handler so that each call is traced in the debug log
// (entering banner, arguments, result or error, exiting banner);
// log_it_showing does the same for a handler whose struct may carry secrets.
#include "kelvo/support.h"

namespace nb = nanobind;

namespace {

const char *const kModule = "velmora.kelvo.toplevel.decorators";

nb::handle module_ns;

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

// The wrapper attribute that holds the keys a log_it_showing wrapper shows.
const char *const kShown = "_log_shown_keys";

// A copy of the mapping in which only the values of the shown keys are kept;
// every other value is replaced by a marker.
nb::dict masked(nb::handle mapping, nb::handle shown) {
    nb::dict copy;
    for (auto [key, value] : nb::borrow<nb::dict>(mapping))
        copy[key] =
            PySet_Contains(shown.ptr(), key.ptr()) == 1 ? nb::borrow(value) : nb::str("<hidden>");
    return copy;
}

// The arguments record. A log_it_showing wrapper masks each mapping given
// positionally, and the named values.
nb::str arguments_text(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::object shown = nb::getattr(self, kShown, nb::none());
    nb::object positional = args, named = kwargs;
    if (!shown.is_none()) {
        nb::list items;
        for (nb::handle arg : args)
            items.append(PyDict_Check(arg.ptr()) ? masked(arg, shown) : nb::borrow(arg));
        positional = nb::tuple(items);
        named = masked(kwargs, shown);
    }
    return nb::str(nb::str("Arguments are: ") + kelvo::printable_form(positional) + nb::str(", ") +
                   kelvo::printable_form(named));
}

// The wrapper's __call__: the arguments record is built on every call; the
// other records are formatted by logging only when written.
nb::object call_logged(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::object func = nb::getattr(self, "__wrapped__");
    nb::object name = nb::getattr(func, "__name__");
    nb::handle in_log = nb::getattr(module_ns, "in_log");
    nb::handle out_log = nb::getattr(module_ns, "out_log");
    debug(in_log, name);
    debug(arguments_text(self, args, kwargs));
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
    nb::object wrapper = nb::getattr(module_ns, "LoggedCall")();
    return kelvo::import_attr("functools", "update_wrapper")(wrapper, func);
}

// log_it_showing(func, shown): log_it whose arguments record shows, of each
// mapping argument, only the values of the keys in `shown`.
nb::object log_it_showing(nb::handle func, nb::handle shown) {
    nb::object wrapper = log_it(func);
    nb::setattr(wrapper, kShown, nb::frozenset(shown));
    return wrapper;
}

}  // namespace

// Module decorators: the banner texts in_log and out_log, the wrapper class
// LoggedCall and the decorators log_it and log_it_showing.
NB_MODULE(decorators, m) {
    module_ns = m;
    m.attr("in_log") = "############### Entering %s ###############";
    m.attr("out_log") = "############### Exiting %s  ###############";
    kelvo::ClassBuilder("LoggedCall", kModule, nb::handle((PyObject *)&PyBaseObject_Type))
        .attr("__doc__", nb::str("A handler wrapped by log_it."))
        .method("__call__", &call_logged)
        .method("__get__", &bind_logged, nb::arg("instance").none(),
                nb::arg("owner").none() = nb::none())
        .build(m);
    m.def("log_it", &log_it, nb::arg("func"),
          "Wraps `func` so that every call is traced in the debug log.");
    m.def("log_it_showing", &log_it_showing, nb::arg("func"), nb::arg("shown"),
          "As log_it, but the arguments record shows only the values of the `shown` keys of "
          "each mapping argument; every other value is written as <hidden>.");
}
