// log_it: wraps a handler so that each call is traced in the debug log
// (entering banner, arguments, result or error, exiting banner);
// log_it_showing does the same for a handler whose struct may carry secrets.
#include "kelvo/support.h"

#include <unistd.h>

#include <cmath>
#include <ctime>

namespace nb = nanobind;

namespace {

const char *const kModule = "velmora.kelvo.toplevel.decorators";

kelvo::ModuleGlobals globals;

nb::object logger() {
    static nb::object log =
        nb::borrow(kelvo::import_attr("logging", "getLogger")(kModule).release());
    return log;
}

const int kDebug = 10;  // logging.DEBUG

// time.time(): the system clock in nanoseconds, as seconds.
double time_now() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return double(int64_t(now.tv_sec) * 1000000000 + now.tv_nsec) / 1e9;
}

// Debug records of this logger, made as the standard LogRecord makes them
// when the caller's source is not looked up, but from a template of the
// fields that every record of one thread of one process shares: the standard
// constructor costs microseconds, and each request writes four records.
// A record factory set by someone else is used as it is, through the logger.
class RecordMaker {
public:
    void debug(nb::handle message, nb::handle args) {
        nb::object log = logger();
        if (!nb::cast<bool>(log.attr("isEnabledFor")(kDebug))) return;
        nb::object logging = nb::module_::import_("logging");
        nb::object record_class = logging.attr("LogRecord");
        if (!logging.attr("getLogRecordFactory")().is(record_class)) {
            log.attr("debug")(message, *nb::borrow<nb::tuple>(args));
            return;
        }
        double created = time_now();
        nb::object record = record_class.attr("__new__")(record_class);
        nb::dict fields = nb::borrow<nb::dict>(nb::getattr(record, "__dict__"));
        PyDict_Update(fields.ptr(), shared_fields(logging, record_class).ptr());
        fields["msg"] = message;
        fields["args"] = record_args(args);
        fields["created"] = created;
        fields["msecs"] = std::floor((created - std::trunc(created)) * 1000) + 0.0;
        fields["relativeCreated"] =
            (created - nb::cast<double>(logging.attr("_startTime"))) * 1000;
        log.attr("handle")(record);
    }

private:
    // A lone non-empty mapping argument stands for the arguments, as in LogRecord.
    static nb::object record_args(nb::handle args) {
        if (PyTuple_GET_SIZE(args.ptr()) == 1) {
            nb::handle only = PyTuple_GET_ITEM(args.ptr(), 0);
            static nb::object mapping =
                nb::borrow(kelvo::import_attr("collections.abc", "Mapping").release());
            if (PyObject_IsTrue(only.ptr()) == 1 &&
                (PyDict_Check(only.ptr()) || PyObject_IsInstance(only.ptr(), mapping.ptr()) == 1))
                return nb::borrow(only);
        }
        return nb::borrow(args);
    }

    // The fields of a record made now by the standard constructor, kept while
    // the process, the thread and the logging switches stay the same.
    nb::dict shared_fields(nb::handle logging, nb::handle record_class) {
        nb::object key = nb::make_tuple(
            nb::int_(getpid()), thread_ident(),
            logging.attr("logThreads"), logging.attr("logMultiprocessing"),
            logging.attr("logProcesses"));
        if (!key_.is_valid() || !key.equal(key_)) {
            nb::object made = record_class(kModule, kDebug, "(unknown file)", 0, "", nb::tuple(),
                                           nb::none(), "(unknown function)");
            template_ = nb::steal<nb::dict>(PyDict_Copy(nb::getattr(made, "__dict__").ptr()));
            key_ = key;
        }
        return template_;
    }

    static nb::object thread_ident() {
        static nb::object get_ident =
            nb::borrow(kelvo::import_attr("threading", "get_ident").release());
        return get_ident();
    }

    nb::dict template_;
    nb::object key_;
};

// Kept for the process: its Python objects must not be freed after the interpreter.
RecordMaker &records() {
    static RecordMaker *maker = new RecordMaker;
    return *maker;
}

void debug(nb::handle message) { records().debug(message, nb::tuple()); }

template <typename Pattern, typename Value>
void debug(const Pattern &pattern, const Value &value) {
    records().debug(nb::cast(pattern), nb::make_tuple(value));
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
    nb::object in_log = globals("in_log");
    nb::object out_log = globals("out_log");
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
    nb::object wrapper = globals("LoggedCall")();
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
    m.def("log_it_showing", &log_it_showing, nb::arg("func"), nb::arg("shown"),
          "As log_it, but the arguments record shows only the values of the `shown` keys of "
          "each mapping argument; every other value is written as <hidden>.");
}
