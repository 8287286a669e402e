// The driver's process side: construction and the server log, the shared
// port, the forked server child, XML-RPC serving with its explicit request
// table, the orphan check and the stand-alone server program.
#include "tavdriver.h"
#include "tavdriver_kinds.h"

#include "kelvo/xmlchars.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <ctime>
#include <string>
#include <string_view>

namespace tavdriver {

namespace {

const char *const kPackageLogger = "velmora.kelvo";
const int kStartAttempts = 30;
const int kQuietAttempts = 5;
// The port is polled this often within each one-second attempt, so that a
// server that is up at once is used at once.
const double kPortPollSeconds = 0.01;
// The server serves one connection at a time: a client that stalls in the
// middle of its request (a stopped process, a half-sent body) would hold
// every other client, and the orphan check, for ever. A connection on which
// nothing moves for this long is dropped.
const double kConnectionTimeoutSeconds = 10.0;
// A client that sends a byte now and then keeps each receive within that
// timeout: a request's line, headers and body must all have arrived this
// long after the server began to read it, or its connection is dropped.
const double kRequestDeadlineSeconds = 10.0;

nb::object package_logger() { return globals("logging").attr("getLogger")(kPackageLogger); }
nb::object driver_logger() { return globals("logging").attr("getLogger")(kModule); }

// --- Construction ----------------------------------------------------------

void print_banner() {
    std::string rule(80, '*');
    nb::print(rule.c_str());
    nb::print("Starting TavDriver...");
    nb::print(rule.c_str());
}

void attach_log_file(nb::handle logfile) {
    nb::object logger = package_logger();
    logger.attr("addHandler")(globals("log").attr("TaskLogHandler")(logfile));
    nb::setattr(logger, "propagate", nb::bool_(false));
    logger.attr("setLevel")(globals("logging").attr("DEBUG"));
}

void init_driver(nb::handle self, nb::handle logsdir, nb::handle logfilename, nb::handle verbose,
                 nb::handle hostname, nb::handle port) {
    if (kelvo::truthy(verbose)) print_banner();
    nb::setattr(self, "_clients", globals("ClientsTree")(verbose));
    nb::setattr(self, "_kelvo", globals("Kelvo")());
    nb::setattr(self, "_verbose", verbose);
    nb::setattr(self, "_logsdir", logsdir);
    nb::setattr(self, "_logfilename", logfilename);
    nb::object path = globals("os").attr("path");
    nb::setattr(self, "_logfile", path.attr("join")(logsdir, logfilename));
    if (!kelvo::truthy(path.attr("exists")(logsdir))) globals("os").attr("makedirs")(logsdir);
    nb::setattr(self, "_log", driver_logger());
    attach_log_file(nb::getattr(self, "_logfile"));
    log_at(self, "info", "TavDriver logger initialized");
    nb::setattr(self, "_port", port);
    nb::setattr(self, "_hostname", hostname);
    nb::setattr(self, "_unittest", nb::bool_(false));
    nb::setattr(self, "_strictness", nb::getattr(nb::getattr(self, "Mode"), "Strict"));
    nb::setattr(self, "_svr_process", nb::none());
    nb::setattr(self, "_hierarchy", ranked_classes());
    nb::setattr(self, "_error_msgs", error_messages());
    nb::setattr(self, "_shared_texts", new_shared_texts());
}

// --- The shared port -------------------------------------------------------

// One signed 32-bit integer in memory shared with every child forked after
// its creation; the server child writes the port it bound into it.
nb::object read_port(nb::handle self) { return nb::getattr(nb::getattr(self, "__port__"), "value"); }

void write_port(nb::handle self, nb::handle value) {
    nb::dict fields = nb::borrow<nb::dict>(nb::getattr(self, "__dict__"));
    if (!fields.contains("__port__"))
        fields["__port__"] = globals("multiprocessing").attr("Value")("i", 0);
    nb::setattr(fields["__port__"], "value", value);
}

bool port_published(nb::handle self) { return !read_port(self).equal(nb::int_(0)); }

// --- Starting and terminating the server child ----------------------------

nb::tuple server_triple(nb::handle self) {
    return nb::make_tuple(nb::getattr(self, "_serverpid"), read_port(self),
                          nb::getattr(self, "_hostname"));
}

// Waits at most one second for the child to publish its port.
void wait_one_attempt(nb::handle self) {
    nb::object sleep = globals("time").attr("sleep");
    for (double waited = 0; waited < 1.0 && !port_published(self); waited += kPortPollSeconds)
        sleep(kPortPollSeconds);
}

// A start that gives up leaves no child behind.
void give_up_start(nb::handle self, nb::handle child) {
    log_at(self, "error", "Kelvo server could not start after 30 attempts.");
    child.attr("terminate")();
    child.attr("join")();
    kelvo::raise_error(globals("ServerNotStarted")());
}

nb::tuple start_server(nb::handle self) {
    if (kelvo::truthy(nb::getattr(self, "_isserverstarted"))) {
        log_at(self, "warning",
               percent_format("Server has already been started with pid %s.",
                              nb::make_tuple(nb::getattr(self, "_serverpid"))));
        return server_triple(self);
    }
    nb::setattr(self, "_isserverstarted", nb::bool_(true));
    // A port left from an earlier server or preset by the constructor must
    // not be taken for the new child's.
    write_port(self, nb::int_(0));
    nb::object child = globals("multiprocessing")
                           .attr("Process")(nb::arg("target") = nb::getattr(self, "run_server"));
    nb::setattr(self, "_svr_process", child);
    nb::setattr(child, "daemon", nb::bool_(true));
    child.attr("start")();
    for (int attempt = 1; !port_published(self);) {
        if (attempt > kQuietAttempts)
            log_at(self, "warning",
                   percent_format("Attempt %d out of %d to launch Kelvo server",
                                  nb::make_tuple(attempt, kStartAttempts)));
        wait_one_attempt(self);
        if (++attempt == kStartAttempts) give_up_start(self, child);
    }
    nb::setattr(self, "_serverpid", nb::getattr(child, "pid"));
    log_at(self, "debug",
           percent_format("Kelvo Server has been started on host %s with pid %s",
                          nb::make_tuple(nb::getattr(self, "_hostname"),
                                         nb::getattr(self, "_serverpid"))));
    log_at(self, "debug",
           percent_format("Kelvo server has been invoked from pid %s",
                          nb::make_tuple(globals("os").attr("getpid")())));
    return server_triple(self);
}

// Closes and detaches every handler of the package logger; a failing close
// is ignored.
void detach_log_handlers() {
    nb::object logger = package_logger();
    nb::list handlers = nb::list(nb::getattr(logger, "handlers"));
    for (nb::handle handler : handlers) {
        try {
            handler.attr("close")();
        } catch (nb::python_error &) {
        }
        logger.attr("removeHandler")(handler);
    }
}

void terminate_server(nb::handle self) {
    nb::object pid = nb::getattr(self, "_serverpid");
    log_at(self, "debug", percent_format("Terminate server invoked on pid %s", nb::make_tuple(pid)));
    try {
        nb::object child = nb::getattr(self, "_svr_process");
        child.attr("terminate")();
        child.attr("join")();
        log_at(self, "debug",
               percent_format("Kelvo server (pid %s) terminated.", nb::make_tuple(pid)));
        nb::setattr(self, "_isserverstarted", nb::bool_(false));
    } catch (nb::python_error &error) {
        nb::getattr(self, "_log")
            .attr("error")("Kelvo server (pid %s) could not be terminated... caught error:", pid,
                           nb::arg("exc_info") = error.value());
        detach_log_handlers();
        throw;
    }
    detach_log_handlers();
}

// --- Serving ---------------------------------------------------------------

bool is_loopback(nb::handle host) {
    if (nb::str("localhost").equal(host)) return true;
    try {
        return kelvo::truthy(
            nb::getattr(globals("ipaddress").attr("ip_address")(host), "is_loopback"));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ValueError)) throw;
        return false;
    }
}

// Every request writes debug records: the serving process keeps them lean,
// leaving out the caller's source line, thread and process names, which the
// server log does not show.
void lean_log_records() {
    nb::object logging = globals("logging");
    nb::setattr(logging, "_srcfile", nb::none());
    nb::setattr(logging, "logThreads", nb::bool_(false));
    nb::setattr(logging, "logMultiprocessing", nb::bool_(false));
}

// Ends a full collection by keeping what it found alive out of every later
// one. While a job runs the server's tree only grows: without this each full
// collection walks the whole tree again, and serving slows as the job grows.
// Right after a full collection no garbage is left to be kept by mistake.
void freeze_survivors(nb::handle phase, nb::handle info) {
    if (nb::str(phase).equal(nb::str("stop")) && nb::int_(2).equal(info["generation"]))
        kelvo::import_attr("gc", "freeze")();
}

void run_server(nb::handle self) {
    lean_log_records();
    kelvo::import_attr("gc", "callbacks").attr("append")(
        nb::cpp_function(&freeze_survivors, nb::arg("phase"), nb::arg("info")));
    log_at(self, "info", "Starting Kelvo XML-RPC server-------------------");
    nb::object host = nb::getattr(self, "_hostname");
    if (!is_loopback(host))
        log_at(self, "warning",
               percent_format("Serving on %s: the server is reachable from other hosts",
                              nb::make_tuple(host)));
    nb::object server = globals("OrphanFreeSimpleXMLRPCServer")(
        nb::make_tuple(host, 0), nb::arg("requestHandler") = globals("RequestHandler"),
        nb::arg("allow_none") = true, nb::arg("logRequests") = 0);
    server.attr("register_introspection_functions")();
    server.attr("register_instance")(self);
    write_port(self, nb::getattr(server, "server_address")[1]);
    log_at(self, "info",
           percent_format("Kelvo server (port %s) ready to receive requests------------",
                          nb::make_tuple(read_port(self))));
    try {
        server.attr("serve_forever")();
    } catch (...) {
        server.attr("server_close")();
        throw;
    }
    server.attr("server_close")();
}

// The one seam between the wire and the driver: only the names of the
// request table can be called, with the request's values given positionally.
nb::object dispatch(nb::handle self, nb::handle method, nb::handle params) {
    if (!kelvo::is_listed(nb::getattr(self, "_requests"), method))
        throw nb::builtin_exception(
            nb::exception_type::runtime_error,
            nb::cast<std::string>(percent_format("method \"%s\" is not supported",
                                                 nb::make_tuple(method)))
                .c_str());
    nb::object request = nb::getattr(self, nb::str(method));
    return checked(PyObject_Call(request.ptr(), nb::tuple(params).ptr(), nullptr));
}

nb::list list_methods(nb::handle self) {
    nb::list names = nb::list(nb::getattr(self, "_requests"));
    names.sort();
    return names;
}

nb::str method_help(nb::handle self, nb::handle method) {
    if (!kelvo::is_listed(nb::getattr(self, "_requests"), method)) return nb::str("");
    nb::object doc = globals("pydoc").attr("getdoc")(nb::getattr(self, nb::str(method)));
    nb::object help = kelvo::dict_item(nb::getattr(self, "_request_help"), method);
    if (!help.is_valid()) return nb::str(doc);
    return nb::str("{}\n\n{}").format(doc, help);
}

// --- The orphan-free server class -----------------------------------------

const char *const kLastCheck = "_OrphanFreeSimpleXMLRPCServer__last_orphan_check_time";
const char *const kParentPid = "_OrphanFreeSimpleXMLRPCServer__parent_pid";
const char *const kServerLog = "_OrphanFreeSimpleXMLRPCServer__log";

nb::object monotonic_now() { return globals("time").attr("monotonic")(); }

void server_init(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::object init = globals("SimpleXMLRPCServer").attr("__init__");
    checked(PyObject_Call(init.ptr(), nb::tuple(nb::make_tuple(self) + args).ptr(), kwargs.ptr()));
    nb::setattr(self, kLastCheck, monotonic_now());
    nb::setattr(self, kParentPid, globals("os").attr("getppid")());
    nb::setattr(self, kServerLog, driver_logger());
}

// Ends a serving process whose parent has gone: re-parented to process 1, or
// to any process other than the one that started it.
void service_actions(nb::handle self) {
    nb::object now = monotonic_now();
    nb::object elapsed = now - nb::getattr(self, kLastCheck);
    if (!kelvo::truthy(checked(PyObject_RichCompare(
            elapsed.ptr(), globals("ORPHAN_CHECK_INTERVAL").ptr(), Py_GT))))
        return;
    nb::setattr(self, kLastCheck, now);
    nb::object os = globals("os");
    nb::object ppid = os.attr("getppid")(), pid = os.attr("getpid")();
    bool orphaned = ppid.equal(nb::int_(1)) || !ppid.equal(nb::getattr(self, kParentPid));
    if (!orphaned || pid.equal(nb::int_(1))) return;
    nb::getattr(self, kServerLog)
        .attr("warning")("exiting orphan Kelvo server process %s: the process that started it "
                         "(pid %s) has ended, process %s is its parent now",
                         pid, nb::getattr(self, kParentPid), ppid);
    globals("sys").attr("exit")(0);
}

nb::handle fault_class() {
    static nb::handle fault = kelvo::import_attr("xmlrpc.client", "Fault").release();
    return fault;
}

// The generic fault that an error other than a fault becomes: code 1, with
// the error's type and text.
nb::object generic_fault(nb::handle type, nb::handle value) {
    return fault_class()(1, percent_format("%s:%s", nb::make_tuple(type, value)));
}

// A reply as the standard dispatcher writes it: dumps(...) encoded in the
// server's encoding. The server's switches are read once the request has
// run, as the standard dispatcher reads them: a request may change them.
nb::object encoded_reply(nb::handle self, nb::handle values, bool is_response) {
    static nb::handle dumps = kelvo::import_attr("xmlrpc.client", "dumps").release();
    nb::object encoding = kelvo::field(self, "encoding");
    nb::dict options;
    if (is_response) options["methodresponse"] = 1;
    options["allow_none"] = kelvo::field(self, "allow_none");
    options["encoding"] = encoding;
    return kelvo::field(dumps(values, **options), "encode")(encoding, "xmlcharrefreplace");
}

nb::object fault_reply(nb::handle self, nb::handle fault) {
    return encoded_reply(self, fault, false);
}

// The reply carrying a result; one of the plain kinds in UTF-8 is written
// natively.
nb::object result_reply(nb::handle self, nb::handle result) {
    bool allow_none = kelvo::truthy(kelvo::field(self, "allow_none"));
    if (kelvo::interned("utf-8").equal(kelvo::field(self, "encoding")))
        if (nb::object reply = write_plain_reply(result, allow_none); reply.is_valid())
            return reply;
    return encoded_reply(self, nb::make_tuple(result), true);
}

// The reply to a call that read_plain_call read, made as the standard
// dispatcher makes it once it has decoded the call: the dispatched result,
// or a fault (the one raised, else the generic fault of the error).
nb::object answer(nb::handle self, nb::handle params, nb::handle method,
                  nb::handle dispatch_method) {
    try {
        nb::object result = dispatch_method.is_none()
                                ? kelvo::field(self, "_dispatch")(method, params)
                                : nb::borrow(dispatch_method)(method, params);
        return result_reply(self, result);
    } catch (nb::python_error &error) {
        return fault_reply(self, error.matches(fault_class())
                                     ? nb::borrow(error.value())
                                     : generic_fault(error.type(), error.value()));
    }
}

// The standard decoder's cost grows with the square of a call's nesting
// (each closing tag joins the text gathered since the innermost opening
// one): a call in another form than the plain one, which is read natively
// at any depth, is refused unread when its elements nest deeper than this.
const size_t kDeepestStandardCall = 3000;

nb::object refuse_deep_call(nb::handle self) {
    nb::str text("the call's XML elements nest deeper than 3000 levels, which only its plain form "
                 "(as XML-RPC clients write it, in UTF-8) may do");
    return fault_reply(self, generic_fault(nb::handle((PyObject *)PyExc_ValueError), text));
}

// Control characters that XML 1.0 forbids, read from bytes or text.
bool is_forbidden(char32_t c) { return kelvo::xml_forbidden_control(c); }
bool is_forbidden_byte(unsigned char c) { return is_forbidden(c); }

// A UTF-8 reply with every forbidden character replaced by U+FFFD. In
// UTF-8 these characters are single bytes that no other character's bytes
// contain, so the bytes are scanned as they are.
nb::object clean_utf8(nb::handle reply) {
    std::string_view bytes = bytes_view(reply);
    if (std::none_of(bytes.begin(), bytes.end(), is_forbidden_byte)) return nb::borrow(reply);
    std::string clean;
    clean.reserve(bytes.size() + 16);
    for (unsigned char c : bytes) {
        if (is_forbidden_byte(c))
            clean += "\xEF\xBF\xBD";
        else
            clean += char(c);
    }
    return nb::bytes(clean.data(), clean.size());
}

// A reply in another encoding, cleaned as its text: in UTF-16 a forbidden
// character's byte is part of every ASCII character, and in an encoding
// without U+FFFD the replacement is written as a character reference.
nb::object clean_encoded(nb::handle reply, nb::handle encoding) {
    nb::object text = reply.attr("decode")(encoding);
    int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    bool clean = true;
    for (Py_ssize_t i = 0, size = PyUnicode_GET_LENGTH(text.ptr()); clean && i < size; ++i)
        clean = !is_forbidden(PyUnicode_READ(kind, data, i));
    if (clean) return nb::borrow(reply);
    static nb::handle replacements = [] {
        nb::dict table;
        for (Py_UCS4 c = 0; c < 0x20; ++c)
            if (is_forbidden(c)) table[nb::int_(c)] = nb::int_(0xFFFD);
        return table.release();
    }();
    return text.attr("translate")(replacements).attr("encode")(encoding, "xmlcharrefreplace");
}

// The reply to one request, with every control character that XML 1.0
// forbids replaced by U+FFFD, as the reports replace it. Request texts pass
// the XML parser, so such a character reaches a reply only through the text
// form of a base64 value (its bytes read as Latin-1) in a fault message;
// unreplaced, it makes the reply unreadable for the client.
nb::object marshaled_dispatch(nb::handle self, nb::handle data, nb::handle dispatch_method,
                              nb::handle path) {
    nb::object call = read_plain_call(data, shared_texts(kelvo::field(self, "instance")));
    nb::object reply;
    if (call.is_valid())
        reply = answer(self, call[0], call[1], dispatch_method);
    else if (nested_deeper_than(data, kDeepestStandardCall))
        reply = refuse_deep_call(self);
    else
        reply = globals("SimpleXMLRPCServer")
                    .attr("_marshaled_dispatch")(self, data, dispatch_method, path);
    if (!PyBytes_Check(reply.ptr())) return reply;
    nb::object encoding = kelvo::field(self, "encoding");
    return kelvo::interned("utf-8").equal(encoding) ? clean_utf8(reply)
                                                    : clean_encoded(reply, encoding);
}

// --- The stand-alone server program ---------------------------------------

nb::object command_line_parser() {
    nb::object parser = globals("argparse").attr("ArgumentParser")(
        nb::arg("prog") = "kelvo-server",
        nb::arg("description") = "Runs the report server in the foreground.");
    auto option = [&](const char *flag, const char *name, const char *help) {
        parser.attr("add_argument")(flag, name, nb::arg("help") = help);
    };
    parser.attr("add_argument")("-v", "--verbose", nb::arg("action") = "store_true",
                                nb::arg("help") = "Increase output verbosity");
    option("-p", "--port", "Port to be used by the server");
    option("-d", "--logsdir", "Path to the logfile directory");
    option("-f", "--logfilename", "Filename of the Kelvo log");
    return parser;
}

int fail(const char *message) {
    nb::object stderr_stream = globals("sys").attr("stderr");
    stderr_stream.attr("write")(nb::str(message) + nb::str("\n"));
    return 1;
}

// The value of an option given with a non-empty value, else none.
nb::object given(nb::handle options, const char *name) {
    nb::object value = nb::getattr(options, name);
    return kelvo::truthy(value) ? value : nb::none();
}

// Ctrl-C ends the program as a console program ends: the server is closed
// by then (run_server closes it on the way out), the log says so and is
// closed, and the status is 128 + SIGINT, with no traceback.
int end_on_interrupt() {
    driver_logger().attr("info")("Kelvo server stopped by an interrupt (Ctrl-C)");
    detach_log_handlers();
    return 128 + SIGINT;
}

}  // namespace

int run_standalone(nb::handle argv) {
    nb::object options = command_line_parser().attr("parse_known_args")(argv)[0];
    nb::object verbose = nb::getattr(options, "verbose");
    nb::object port = nb::int_(0);
    if (!given(options, "port").is_none()) {
        try {
            port = nb::int_(given(options, "port"));
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_ValueError)) throw;
            return fail(
                (std::string("Port must be a decimal integer: ") + error.what()).c_str());
        }
    }
    nb::object logsdir = given(options, "logsdir"), logfilename = given(options, "logfilename");
    if (port.equal(nb::int_(0))) return fail("Port is not provided. Use -p or --port <value>");
    if (logsdir.is_none())
        return fail("Logs directory path not provided. Use -d or --logsdir <value>");
    if (logfilename.is_none())
        return fail("Logfilename not provided. Use -f or --logfilename <value>");
    kelvo::import_attr("velmora.kelvo", "setup_logger")(logsdir);
    try {
        nb::object driver =
            globals("TavDriver")(nb::arg("logsdir") = logsdir, nb::arg("verbose") = verbose,
                                 nb::arg("port") = port, nb::arg("logfilename") = logfilename);
        driver.attr("run_server")();
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_KeyboardInterrupt)) throw;
        return end_on_interrupt();
    }
    return 0;
}

// The Date header of a reply, as the standard handler writes it
// (email.utils.formatdate in GMT), made once per second: it names only the
// second, and every reply carries one.
nb::object date_time_string(nb::handle /*self*/, nb::handle timestamp) {
    static nb::handle format_date = kelvo::import_attr("email.utils", "formatdate").release();
    if (!timestamp.is_none()) return format_date(timestamp, nb::arg("usegmt") = true);
    static double second = -1;
    static nb::handle text;
    nb::object now = globals("time").attr("time")();
    // The second that formatdate prints: the time is rounded to microseconds
    // (half to even) first, which may carry into the next second.
    double this_second, fraction = std::modf(nb::cast<double>(now), &this_second);
    if (std::nearbyint(fraction * 1e6) >= 1e6) this_second += 1;
    if (this_second != second || !text.is_valid()) {
        nb::object made = format_date(now, nb::arg("usegmt") = true);
        if (text.is_valid()) text.dec_ref();
        text = made.release();
        second = this_second;
    }
    return nb::borrow(text);
}

// --- The request deadline -------------------------------------------------

// The connection's reader keeps, beside the standard handler's timeout of
// each receive, the deadline of the request being read (time.monotonic()
// seconds, in `_request_deadline`): no receive waits past it by more than
// kDeadlineSlack. The slack spares a request that arrives at once the two
// changes of the socket's timeout that shortening one receive costs.
const char *const kDeadline = "_request_deadline";
const double kDeadlineSlack = 0.01;

double monotonic_seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

nb::handle handler_base(const char *name) {
    return nb::object(globals("SimpleXMLRPCRequestHandler").attr(name)).release();
}

nb::object receive_before_deadline(nb::handle self, nb::handle buffer) {
    static nb::handle receive =
        nb::object(kelvo::import_attr("socket", "SocketIO").attr("readinto")).release();
    nb::object deadline = nb::getattr(self, kelvo::interned(kDeadline), nb::none());
    if (deadline.is_none()) return receive(self, buffer);
    double left = nb::cast<double>(deadline) - monotonic_seconds();
    if (left <= 0) {
        PyErr_SetString(PyExc_TimeoutError, "the request did not arrive within its deadline");
        throw nb::python_error();
    }
    nb::object connection = kelvo::field(self, "_sock");
    nb::object timeout = kelvo::field(connection, "gettimeout")();
    if (!timeout.is_none() && nb::cast<double>(timeout) <= left + kDeadlineSlack)
        return receive(self, buffer);
    nb::object set_timeout = kelvo::field(connection, "settimeout");
    set_timeout(left);
    nb::object received;
    try {
        received = receive(self, buffer);
    } catch (nb::python_error &) {
        set_timeout(timeout);
        throw;
    }
    set_timeout(timeout);
    return received;
}

// StreamRequestHandler.setup, whose reader of the connection is then made
// one that keeps a deadline.
void setup_connection(nb::handle self) {
    static nb::handle setup = handler_base("setup");
    setup(self);
    nb::object reader = kelvo::field(self, "rfile");
    kelvo::set_field(nb::getattr(reader, kelvo::interned("raw"), reader), "__class__",
                     globals("RequestSocketIO"));
}

// One request, read within the handler's `request_deadline` from now.
void handle_one_request(nb::handle self) {
    static nb::handle handle_request = handler_base("handle_one_request");
    nb::object reader = kelvo::field(self, "rfile");
    nb::object seconds = kelvo::field(self, "request_deadline");
    kelvo::set_field(nb::getattr(reader, kelvo::interned("raw"), reader), kDeadline,
                     seconds.is_none() ? nb::none()
                                       : nb::cast(monotonic_seconds() + nb::cast<double>(seconds)));
    handle_request(self);
}

// The request line and headers: read natively in the plain form, else by
// the standard handler.
nb::object parse_request(nb::handle self) {
    if (read_plain_request(self)) return nb::bool_(true);
    return globals("SimpleXMLRPCRequestHandler").attr("parse_request")(self);
}

void define_server_classes(nb::module_ &m) {
    kelvo::ClassBuilder("RequestSocketIO", kModule, kelvo::import_attr("socket", "SocketIO"))
        .attr("__doc__", nb::str("The reader of a connection, whose receives end at the "
                                 "deadline of the request being read."))
        .method("readinto", &receive_before_deadline, nb::arg("buffer"))
        .build(m);
    kelvo::ClassBuilder("RequestHandler", kModule, nb::handle(m.attr("SimpleXMLRPCRequestHandler")))
        .attr("rpc_paths", nb::make_tuple("/RPC2"))
        .attr("timeout", nb::float_(kConnectionTimeoutSeconds))
        .attr("request_deadline", nb::float_(kRequestDeadlineSeconds))
        .method("setup", &setup_connection)
        .method("handle_one_request", &handle_one_request)
        .method("date_time_string", &date_time_string, nb::arg("timestamp").none() = nb::none())
        .method("parse_request", &parse_request)
        .build(m);
}

void define_orphan_free_server(nb::module_ &m) {
    kelvo::ClassBuilder("OrphanFreeSimpleXMLRPCServer", kModule,
                        nb::handle(m.attr("SimpleXMLRPCServer")))
        .attr("__doc__", nb::str("The standard XML-RPC server, ending its process once the "
                                 "process that started it has gone."))
        // Tens of client processes connect at once; the standard queue of 5
        // resets connections, and a reset request is lost data.
        .attr("request_queue_size", nb::int_(128))
        .method("__init__", &server_init, nb::arg("args"), nb::arg("kwargs"))
        .method("service_actions", &service_actions)
        .method("_marshaled_dispatch", &marshaled_dispatch, nb::arg("data"),
                nb::arg("dispatch_method").none() = nb::none(), nb::arg("path").none() = nb::none())
        .build(m);
}

void add_server_operations(Operations &ops) {
    ops.add("__init__", &init_driver, nb::arg("logsdir").none(), nb::arg("logfilename").none(),
            nb::arg("verbose").none() = false, nb::arg("hostname").none() = "127.0.0.1",
            nb::arg("port").none() = 0);
    ops.add_property("_port", nb::cpp_function(&read_port, nb::is_method()),
                     nb::cpp_function(&write_port, nb::is_method(), nb::arg("value").none()));
    ops.add("start_server", &start_server);
    ops.add("terminate_server", &terminate_server);
    ops.add("run_server", &run_server);
    ops.add("test_connection", [](nb::handle) { return true; });
    ops.add_property("port", nb::cpp_function(&read_port, nb::is_method()));
    ops.add_property("host", nb::cpp_function(
                                 [](nb::handle self) { return nb::getattr(self, "_hostname"); },
                                 nb::is_method()));
    ops.add_property("pid", nb::cpp_function(
                                [](nb::handle self) { return nb::getattr(self, "_serverpid"); },
                                nb::is_method()));
    ops.add("_dispatch", &dispatch, nb::arg("method").none(), nb::arg("params").none());
    ops.add("_listMethods", &list_methods);
    ops.add("_methodHelp", &method_help, nb::arg("method").none());
}

}  // namespace tavdriver
