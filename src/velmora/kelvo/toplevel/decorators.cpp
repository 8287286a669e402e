// log_it: wraps a handler so that each call is traced in the debug log
// (entering banner, arguments, result or error, exiting banner);
// log_it_showing does the same for a handler whose struct may carry secrets.
#include "kelvo/held.h"
#include "kelvo/support.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <string>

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

using kelvo::field;

// Modules and their members that the records are made from, looked up once.
nb::handle logging_module() {
    static nb::handle logging = nb::module_::import_("logging").release();
    return logging;
}

nb::handle imported(const char *module, const char *name) {
    return kelvo::import_attr(module, name).release();
}

// time.time(): the system clock in nanoseconds, as seconds.
double time_now() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return double(int64_t(now.tv_sec) * 1000000000 + now.tv_nsec) / 1e9;
}

// The process id as the records write it, made once per process; a forked
// child makes its own.
std::string process_id_text;

const std::string &process_id() {
    static const bool forgotten_in_children =
        pthread_atfork(nullptr, nullptr, [] { process_id_text.clear(); }) == 0;
    (void)forgotten_in_children;
    if (process_id_text.empty()) process_id_text = std::to_string(getpid());
    return process_id_text;
}

// The names that each record reads, interned once: a read by a literal
// name looks the name up again at every read.
struct RecordNames {
    nb::handle LogRecord = kelvo::interned("LogRecord");
    nb::handle logRecordFactory = kelvo::interned("_logRecordFactory");
    nb::handle disabled = kelvo::interned("disabled");
    nb::handle cache = kelvo::interned("_cache");
    nb::handle filters = kelvo::interned("filters");
    nb::handle logProcesses = kelvo::interned("logProcesses");
    nb::handle parent = kelvo::interned("parent");
    nb::handle handlers = kelvo::interned("handlers");
    nb::handle level = kelvo::interned("level");
    nb::handle propagate = kelvo::interned("propagate");
    nb::handle stream = kelvo::interned("stream");
    nb::handle formatter = kelvo::interned("formatter");
    nb::handle fmt = kelvo::interned("_fmt");
    nb::handle converter = kelvo::interned("converter");
    nb::handle levelToName = kelvo::interned("_levelToName");
    nb::handle terminator = kelvo::interned("terminator");
    nb::handle write = kelvo::interned("write");
    nb::handle flush = kelvo::interned("flush");
    nb::handle lock = kelvo::interned("lock");
    nb::handle acquire = kelvo::interned("acquire");
    nb::handle release = kelvo::interned("release");
    nb::handle wrapped = kelvo::interned("__wrapped__");
    nb::handle name = kelvo::interned("__name__");
};

const RecordNames &names() {
    static const RecordNames *made = new RecordNames;
    return *made;
}

// A debug message: its text and the arguments that the text is formatted with.
struct Message {
    nb::object text;
    nb::object args = nb::tuple();
};

// A message whose text is a pattern for one value.
Message with_value(nb::handle pattern, nb::handle value) {
    return {nb::borrow(pattern), nb::make_tuple(value)};
}

// A message whose text is a pattern for the text of a value that a client
// may have sent (a result, an error's message): a long one is cut as the
// logged arguments' texts are.
Message with_text_of(const char *pattern, nb::handle value) {
    return {nb::str(pattern), nb::make_tuple(kelvo::logged_text(value))};
}

// Debug records of this logger, made as the standard LogRecord makes them
// when the caller's source is not looked up, but from a template of the
// fields that every record of one thread of one process shares: the standard
// constructor costs microseconds, and each request writes four records.
// A record factory set by someone else is used as it is, through the logger.
class RecordMaker {
public:
    // Writes the debug records of these messages, each with its arguments,
    // in order and at one time: records that follow one another with no
    // work between them.
    // Whether debug records are written now: a caller whose message costs
    // something to make asks first.
    bool writes_debug() { return debug_enabled(logger()); }

    void debug(std::initializer_list<Message> messages) {
        nb::object log = logger();
        if (!debug_enabled(log)) return;
        nb::handle logging = logging_module();
        nb::object record_class = field(logging, names().LogRecord);
        if (!field(logging, names().logRecordFactory).is(record_class)) {
            for (const Message &each : messages)
                field(log, "debug")(each.text, *nb::borrow<nb::tuple>(each.args));
            return;
        }
        double created = time_now();
        if (nb::object handler = plain_route(logging, log); handler.is_valid()) {
            write_lines(handler, logging, messages, created);
            return;
        }
        for (const Message &each : messages)
            field(log, "handle")(
                make_record(logging, record_class, each.text, record_args(each.args), created));
    }

private:
    // Logger.isEnabledFor(DEBUG), read from the answers that a standard
    // logger keeps in its `_cache`; asked only when that has none yet, or of
    // a logger of another class.
    static bool debug_enabled(nb::handle log) {
        static nb::handle standard = imported("logging", "Logger");
        if (!log.type().is(standard)) return kelvo::truthy(field(log, "isEnabledFor")(debug_level()));
        if (kelvo::truthy(field(log, names().disabled))) return false;
        nb::object cache = field(log, names().cache);
        if (PyDict_CheckExact(cache.ptr()))
            if (nb::object known = kelvo::dict_item(cache, debug_level()); known.is_valid())
                return kelvo::truthy(known);
        return kelvo::truthy(field(log, "isEnabledFor")(debug_level()));
    }

    static nb::handle debug_level() {
        static nb::handle level = nb::int_(kDebug).release();
        return level;
    }

    nb::object make_record(nb::handle logging, nb::handle record_class, nb::handle message,
                           nb::handle record_arguments, double created) {
        nb::object record = field(record_class, "__new__")(record_class);
        nb::dict fields = nb::borrow<nb::dict>(nb::getattr(record, "__dict__"));
        if (PyDict_Update(fields.ptr(), shared_fields(logging, record_class).ptr()) < 0)
            throw nb::python_error();
        fields["msg"] = message;
        fields["args"] = record_arguments;
        fields["created"] = created;
        fields["msecs"] = milliseconds(created) + 0.0;
        fields["relativeCreated"] =
            (created - nb::cast<double>(field(logging, "_startTime"))) * 1000;
        return record;
    }

    // The one handler that a record of this logger reaches when the way there
    // is the plain one: no filter, the logger enabled, and along the loggers
    // that it propagates to one task log handler in all that takes debug
    // records, with its own formatter on an open file. Handlers of a higher
    // level (the server's console) are passed by, as Logger.callHandlers
    // passes them by. Null for any other way, which the logging framework
    // then takes itself.
    static nb::object plain_route(nb::handle logging, nb::handle log) {
        if (kelvo::truthy(field(log, names().disabled)) ||
            kelvo::truthy(field(log, names().filters)) ||
            !kelvo::truthy(field(logging, names().logProcesses)))
            return nb::object();
        nb::object handler;
        for (nb::object at = nb::borrow(log); !at.is_none(); at = field(at, names().parent)) {
            for (nb::handle each : field(at, names().handlers)) {
                if (above_debug(field(each, names().level))) continue;
                if (handler.is_valid()) return nb::object();
                handler = nb::borrow(each);
            }
            if (!kelvo::truthy(field(at, names().propagate))) break;
        }
        if (!handler.is_valid() || !handler.type().is(task_log().handler) ||
            !debug_level_name(logging).is_valid() ||
            kelvo::truthy(field(handler, names().filters)) ||
            !PyLong_CheckExact(field(handler, names().level).ptr()) ||
            field(handler, names().stream).is_none())
            return nb::object();
        nb::object formatter = field(handler, names().formatter);
        if (!formatter.type().is(task_log().formatter) ||
            !field(formatter, names().fmt).equal(task_log().layout) ||
            !field(formatter, names().converter).is(task_log().localtime))
            return nb::object();
        return handler;
    }

    // Whether a handler of this level is above the debug records: a plain
    // number greater than DEBUG, which no Python code takes part in comparing.
    static bool above_debug(nb::handle level) {
        if (!PyLong_CheckExact(level.ptr())) return false;
        int overflow = 0;
        long value = PyLong_AsLongAndOverflow(level.ptr(), &overflow);
        return overflow > 0 || (overflow == 0 && value > kDebug);
    }

    // logging.getLevelName(DEBUG) while it is a name; null otherwise.
    static nb::object debug_level_name(nb::handle logging) {
        nb::object level_names = field(logging, names().levelToName);
        if (!PyDict_Check(level_names.ptr())) return nb::object();
        nb::object name = kelvo::dict_item(level_names, debug_level());
        return name.is_valid() && PyUnicode_Check(name.ptr()) ? name : nb::object();
    }

    // The task log handler's class, its formatter's class and layout, and
    // the converter of that formatter's time: the members that a plain route
    // has, as velmora.log first gave them.
    struct TaskLog {
        nb::handle handler = imported("velmora.log", "TaskLogHandler");
        nb::handle formatter = imported("velmora.log", "_RecordFormatter");
        nb::handle layout = imported("velmora.log", "_FORMAT");
        nb::handle localtime = imported("time", "localtime");
    };
    static const TaskLog &task_log() {
        static const TaskLog *members = new TaskLog;
        return *members;
    }

    // The lines that the task log handler writes for the records, written as
    // it writes them: under its lock, flushed, a failure handed to handleError.
    void write_lines(nb::handle handler, nb::handle logging,
                     std::initializer_list<Message> messages, double created) {
        // Every line starts with the same time, process, logger and level.
        nb::object start = line_start(logging, created);
        nb::object terminator = field(handler, names().terminator);
        nb::list pieces;
        for (const Message &each : messages) {
            pieces.append(start);
            pieces.append(message_text(each));
            pieces.append(terminator);
        }
        nb::object text = nb::steal(PyUnicode_Join(nb::str("").ptr(), pieces.ptr()));
        if (!text.is_valid()) throw nb::python_error();
        HandlerLock lock(handler);
        try {
            nb::object stream = field(handler, names().stream);
            field(stream, names().write)(text);
            field(stream, names().flush)();
        } catch (nb::python_error &error) {
            // As TaskLogHandler.emit: a RecursionError passes, any other
            // error goes to handleError.
            if (!error.matches(PyExc_Exception) || error.matches(PyExc_RecursionError)) throw;
            const Message &first = *messages.begin();
            field(handler, "handleError")(make_record(logging, field(logging, names().LogRecord),
                                                      first.text, record_args(first.args),
                                                      created));
        }
    }

    // What the layout puts before the message: "<time> <process> <logger> <level>: ".
    nb::object line_start(nb::handle logging, double created) {
        // Held while its text is read. Python code that ran since the route
        // was found may have taken the name away: then it is logging's own
        // text for a level without one.
        nb::object level_name = debug_level_name(logging);
        if (!level_name.is_valid())
            level_name = nb::str(("Level " + std::to_string(kDebug)).c_str());
        Py_ssize_t size = 0;
        const char *level = PyUnicode_AsUTF8AndSize(level_name.ptr(), &size);
        if (!level) throw nb::python_error();
        std::string start(second_text(created));
        int millis = int(milliseconds(created));
        start += ',';
        start += char('0' + millis / 100);
        start += char('0' + millis / 10 % 10);
        start += char('0' + millis % 10);
        start.append(1, ' ').append(process_id()).append(1, ' ').append(kModule).append(1, ' ');
        start.append(level, size_t(size)).append(": ");
        return nb::steal(PyUnicode_DecodeUTF8(start.data(), Py_ssize_t(start.size()), nullptr));
    }

    // The message as LogRecord.getMessage gives it.
    static nb::object message_text(const Message &message) {
        nb::object text = nb::str(message.text);
        nb::object arguments = record_args(message.args);
        if (!kelvo::truthy(arguments)) return text;
        text = nb::steal(PyUnicode_Format(text.ptr(), arguments.ptr()));
        if (!text.is_valid()) throw nb::python_error();
        return text;
    }

    // Holds a handler's lock, as Handler.handle holds it around emit: the
    // task log handler's acquire and release take its `lock` when it has one.
    struct HandlerLock {
        explicit HandlerLock(nb::handle handler) : lock(field(handler, names().lock)) {
            if (!lock.is_none()) call(names().acquire);
        }
        ~HandlerLock() {
            if (lock.is_none()) return;
            // Released even while an error passes: keep that error.
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            try {
                call(names().release);
            } catch (nb::python_error &error) {
                error.restore();
                PyErr_WriteUnraisable(lock.ptr());
            }
            PyErr_Restore(type, value, traceback);
        }
        void call(nb::handle name) {
            PyObject *done = PyObject_CallMethodNoArgs(lock.ptr(), name.ptr());
            if (!done) throw nb::python_error();
            Py_DECREF(done);
        }
        HandlerLock(const HandlerLock &) = delete;
        HandlerLock &operator=(const HandlerLock &) = delete;
        nb::object lock;
    };

    static double milliseconds(double created) {
        return std::floor((created - std::trunc(created)) * 1000);
    }

    // The local time of the record's second, as the formatter writes it;
    // made once per second.
    const char *second_text(double created) {
        time_t second = time_t(created);
        if (second != second_ || second_text_[0] == 0) {
            tm local;
            localtime_r(&second, &local);
            strftime(second_text_, sizeof second_text_, "%Y-%m-%d %H:%M:%S", &local);
            second_ = second;
        }
        return second_text_;
    }

    time_t second_ = 0;
    char second_text_[64] = "";

    // A lone non-empty mapping argument stands for the arguments, as in LogRecord.
    static nb::object record_args(nb::handle args) {
        if (PyTuple_GET_SIZE(args.ptr()) == 1) {
            nb::handle only = PyTuple_GET_ITEM(args.ptr(), 0);
            if (PyUnicode_CheckExact(only.ptr())) return nb::borrow(args);  // the usual name
            static nb::object mapping =
                nb::borrow(kelvo::import_attr("collections.abc", "Mapping").release());
            // In LogRecord's order: a mapping first, then its truth.
            int is_mapping = PyDict_Check(only.ptr()) ? 1 : PyObject_IsInstance(only.ptr(), mapping.ptr());
            if (is_mapping < 0) throw nb::python_error();
            if (is_mapping && kelvo::truthy(only)) return nb::borrow(only);
        }
        return nb::borrow(args);
    }

    // The fields of a record made now by the standard constructor, kept while
    // the process, the thread and the logging switches stay the same.
    nb::dict shared_fields(nb::handle logging, nb::handle record_class) {
        nb::object key = nb::make_tuple(
            nb::int_(getpid()), thread_ident(),
            field(logging, "logThreads"), field(logging, "logMultiprocessing"),
            field(logging, names().logProcesses));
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


// The wrapper attribute that holds the keys a log_it_showing wrapper shows.
const char *const kShown = "_log_shown_keys";

// A copy of the mapping in which only the values of the shown keys are kept;
// every other value is replaced by a marker. A key's hash may change the
// mapping, as it may while Python copies a dict.
nb::dict masked(nb::handle mapping, nb::handle shown) {
    nb::dict copy;
    for (auto [key, value] : kelvo::DictWalk(mapping)) {
        int is_shown = PySet_Contains(shown.ptr(), key.ptr());
        if (is_shown < 0) throw nb::python_error();
        copy[key] = is_shown ? nb::borrow(value) : nb::str("<hidden>");
    }
    return copy;
}

// The size in which the call being served came over the wire (none: not
// served over the wire), set by the server around its dispatch.
nb::handle sent_bytes_variable() {
    static nb::handle variable =
        kelvo::import_attr("contextvars", "ContextVar")("call_sent_bytes", nb::arg("default") = nb::none())
            .release();
    return variable;
}

// How much of the arguments record each of its forms shows: 64 KiB, and for
// a call served over the wire no more than the size in which it came and
// kArgumentsSlack beyond, however much larger its printable form is (a
// compressed call, characters that repr writes as escapes).
size_t arguments_bound() {
    const size_t kMostShown = 64 * 1024, kArgumentsSlack = 4 * 1024;
    PyObject *sent = nullptr;
    if (PyContextVar_Get(sent_bytes_variable().ptr(), nullptr, &sent) < 0) throw nb::python_error();
    nb::object held = nb::steal(sent);
    if (!held.is_valid() || held.is_none()) return kMostShown;
    return std::min(kMostShown, nb::cast<size_t>(held) + kArgumentsSlack);
}

// The printable form of a call's arguments; arguments nested too deep for
// repr are shown to a depth, so that whether a request succeeds never
// depends on whether its debug records are written. A long text shows its
// first 1,000 characters and its length, and the whole form its first
// `whole` bytes.
nb::str arguments_form(nb::handle arguments, size_t whole) {
    const int kShownLevels = 50;
    const kelvo::FormBounds bounds{.text = kelvo::kLoggedTextChars, .whole = whole};
    try {
        return kelvo::printable_form(arguments, -1, bounds);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_RecursionError)) throw;
    }
    return kelvo::printable_form(arguments, kShownLevels, bounds);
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
    size_t whole = arguments_bound();
    return nb::str(nb::str("Arguments are: ") + arguments_form(positional, whole) +
                   nb::str(", ") + arguments_form(named, whole));
}

// The wrapper's __call__: the arguments record is built only when debug
// records are written (the printable form of a large struct costs, and one
// nested too deep for repr fails); the other records are formatted by
// logging only when written.
nb::object call_logged(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::object func = field(self, names().wrapped);
    nb::object name = field(func, names().name);
    Message out = with_value(globals("out_log"), name);
    if (records().writes_debug())
        records().debug(
            {with_value(globals("in_log"), name), Message{arguments_text(self, args, kwargs)}});
    nb::object result;
    try {
        result = func(*args, **kwargs);
    } catch (nb::python_error &error) {
        // Interrupts and exit requests are no ordinary errors: no record.
        if (!error.matches(PyExc_Exception))
            records().debug({out});
        else if (records().writes_debug())
            records().debug({with_text_of("Exception %s", error.value()), out});
        throw;
    }
    if (records().writes_debug()) records().debug({with_text_of("Returning %s", result), out});
    return result;
}

// Binds the wrapper like a function: through an instance it becomes a method.
nb::object bind_logged(nb::handle self, nb::handle instance, nb::handle /*owner*/) {
    if (instance.is_none()) return nb::borrow(self);
    PyObject *method = PyMethod_New(self.ptr(), instance.ptr());
    if (!method) throw nb::python_error();
    return nb::steal(method);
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
KELVO_MODULE(decorators, m) {
    globals.bind(m);
    m.attr("in_log") = "############### Entering %s ###############";
    m.attr("out_log") = "############### Exiting %s  ###############";
    kelvo::ClassBuilder("LoggedCall", kModule, nb::handle((PyObject *)&PyBaseObject_Type))
        .attr("__doc__", nb::str("A handler wrapped by log_it."))
        .method("__call__", &call_logged)
        .method("__get__", &bind_logged, nb::arg("instance").none(),
                nb::arg("owner").none() = nb::none())
        .build(m);
    m.attr("call_sent_bytes") = sent_bytes_variable();
    m.def("log_it", &log_it, nb::arg("func").none(),
          "Wraps `func` so that every call is traced in the debug log.");
    m.def("log_it_showing", &log_it_showing, nb::arg("func"), nb::arg("shown"),
          "As log_it, but the arguments record shows only the values of the `shown` keys of "
          "each mapping argument; every other value is written as <hidden>.");
}
