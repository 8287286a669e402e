// Debug records of a logger written without the standard LogRecord
// constructor: straight to the task log's file when the way there is the
// plain one, otherwise through the logger with records made from a template.
#include "kelvo/debug_records.h"

#include "kelvo/held.h"
#include "kelvo/support.h"

#include <pthread.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <string>

namespace kelvo {

namespace {

const int kDebug = 10;  // logging.DEBUG


// Modules and their members that the records are made from, looked up once.
nb::handle logging_module() {
    static nb::handle logging = nb::module_::import_("logging").release();
    return logging;
}

nb::handle imported(const char *module, const char *name) {
    return import_attr(module, name).release();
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
    nb::handle LogRecord = interned("LogRecord");
    nb::handle logRecordFactory = interned("_logRecordFactory");
    nb::handle disabled = interned("disabled");
    nb::handle cache = interned("_cache");
    nb::handle filters = interned("filters");
    nb::handle logProcesses = interned("logProcesses");
    nb::handle parent = interned("parent");
    nb::handle handlers = interned("handlers");
    nb::handle level = interned("level");
    nb::handle propagate = interned("propagate");
    nb::handle stream = interned("stream");
    nb::handle formatter = interned("formatter");
    nb::handle fmt = interned("_fmt");
    nb::handle converter = interned("converter");
    nb::handle levelToName = interned("_levelToName");
    nb::handle terminator = interned("terminator");
    nb::handle write = interned("write");
    nb::handle flush = interned("flush");
    nb::handle lock = interned("lock");
    nb::handle acquire = interned("acquire");
    nb::handle release = interned("release");
};

const RecordNames &names() {
    static const RecordNames *made = new RecordNames;
    return *made;
}

}  // namespace

// Debug records of one logger, made as the standard LogRecord makes them
// when the caller's source is not looked up, but from a template of the
// fields that every record of one thread of one process shares: the standard
// constructor costs microseconds, and each request writes four records.
// A record factory set by someone else is used as it is, through the logger.
class RecordMaker {
public:
    explicit RecordMaker(const char *logger_name)
        : name_(logger_name),
          logger_(nb::borrow(import_attr("logging", "getLogger")(logger_name))) {}

    nb::handle logger() const { return logger_; }

    bool writes_debug() { return debug_enabled(logger_); }

    void debug(std::span<const DebugMessage> messages) {
        nb::object log = logger_;
        if (!debug_enabled(log)) return;
        nb::handle logging = logging_module();
        nb::object record_class = field(logging, names().LogRecord);
        if (!field(logging, names().logRecordFactory).is(record_class)) {
            for (const DebugMessage &each : messages)
                field(log, "debug")(each.text, *nb::borrow<nb::tuple>(each.args));
            return;
        }
        double created = time_now();
        if (nb::object handler = plain_route(logging, log); handler.is_valid()) {
            write_lines(handler, logging, messages, created);
            return;
        }
        for (const DebugMessage &each : messages)
            field(log, "handle")(
                make_record(logging, record_class, each.text, record_args(each.args), created));
    }

private:
    // Logger.isEnabledFor(DEBUG), read from the answers that a standard
    // logger keeps in its `_cache`; asked only when that has none yet, or of
    // a logger of another class.
    static bool debug_enabled(nb::handle log) {
        static nb::handle standard = imported("logging", "Logger");
        if (!log.type().is(standard)) return truthy(field(log, "isEnabledFor")(debug_level()));
        if (truthy(field(log, names().disabled))) return false;
        nb::object cache = field(log, names().cache);
        if (PyDict_CheckExact(cache.ptr()))
            if (nb::object known = dict_item(cache, debug_level()); known.is_valid())
                return truthy(known);
        return truthy(field(log, "isEnabledFor")(debug_level()));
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
        if (truthy(field(log, names().disabled)) ||
            truthy(field(log, names().filters)) ||
            !truthy(field(logging, names().logProcesses)))
            return nb::object();
        nb::object handler;
        for (nb::object at = nb::borrow(log); !at.is_none(); at = field(at, names().parent)) {
            for (nb::handle each : field(at, names().handlers)) {
                if (above_debug(field(each, names().level))) continue;
                if (handler.is_valid()) return nb::object();
                handler = nb::borrow(each);
            }
            if (!truthy(field(at, names().propagate))) break;
        }
        if (!handler.is_valid() || !handler.type().is(task_log().handler) ||
            !debug_level_name(logging).is_valid() ||
            truthy(field(handler, names().filters)) ||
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
        nb::object name = dict_item(level_names, debug_level());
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
        nb::handle handle_write_error = imported("velmora.log", "_handle_write_error");
    };
    static const TaskLog &task_log() {
        static const TaskLog *members = new TaskLog;
        return *members;
    }

    // The lines that the task log handler writes for the records, written as
    // it writes them: under its lock, flushed, a failure handed to handleError.
    void write_lines(nb::handle handler, nb::handle logging,
                     std::span<const DebugMessage> messages, double created) {
        // Every line starts with the same time, process, logger and level.
        nb::object start = line_start(logging, created);
        nb::object terminator = field(handler, names().terminator);
        nb::list pieces;
        for (const DebugMessage &each : messages) {
            pieces.append(start);
            pieces.append(message_text(each));
            pieces.append(terminator);
        }
        nb::object text = nb::steal(PyUnicode_Join(interned("").ptr(), pieces.ptr()));
        if (!text.is_valid()) throw nb::python_error();
        HandlerLock lock(handler);
        try {
            nb::object stream = field(handler, names().stream);
            field(stream, names().write)(text);
            field(stream, names().flush)();
        } catch (nb::python_error &error) {
            // As TaskLogHandler.emit: a RecursionError passes, any other
            // error goes to handleError as the exception being handled.
            if (!error.matches(PyExc_Exception) || error.matches(PyExc_RecursionError)) throw;
            const DebugMessage &first = messages.front();
            nb::object record = make_record(logging, field(logging, names().LogRecord),
                                            first.text, record_args(first.args), created);
            task_log().handle_write_error(handler, record, error.value());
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
        start.append(1, ' ').append(process_id()).append(1, ' ').append(name_).append(1, ' ');
        start.append(level, size_t(size)).append(": ");
        return nb::steal(PyUnicode_DecodeUTF8(start.data(), Py_ssize_t(start.size()), nullptr));
    }

    // The message as LogRecord.getMessage gives it.
    static nb::object message_text(const DebugMessage &message) {
        nb::object text = nb::str(message.text);
        nb::object arguments = record_args(message.args);
        if (!truthy(arguments)) return text;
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
                nb::borrow(import_attr("collections.abc", "Mapping").release());
            // In LogRecord's order: a mapping first, then its truth.
            int is_mapping = PyDict_Check(only.ptr()) ? 1 : PyObject_IsInstance(only.ptr(), mapping.ptr());
            if (is_mapping < 0) throw nb::python_error();
            if (is_mapping && truthy(only)) return nb::borrow(only);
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
            nb::object made = record_class(name_.c_str(), kDebug, "(unknown file)", 0, "", nb::tuple(),
                                           nb::none(), "(unknown function)");
            template_ = nb::steal<nb::dict>(PyDict_Copy(nb::getattr(made, "__dict__").ptr()));
            key_ = key;
        }
        return template_;
    }

    static nb::object thread_ident() {
        static nb::object get_ident =
            nb::borrow(import_attr("threading", "get_ident").release());
        return get_ident();
    }

    std::string name_;
    nb::object logger_;
    nb::dict template_;
    nb::object key_;
};

DebugRecords::DebugRecords(const char *logger_name) : maker_(new RecordMaker(logger_name)) {}

bool DebugRecords::writes_debug() { return maker_->writes_debug(); }

nb::handle DebugRecords::logger() const { return maker_->logger(); }

void DebugRecords::debug(std::initializer_list<DebugMessage> messages) {
    maker_->debug({messages.begin(), messages.size()});
}

void DebugRecords::debug(std::span<const DebugMessage> messages) {
    if (!messages.empty()) maker_->debug(messages);
}

}  // namespace kelvo
