// The driver's process side: construction and the server log, the shared
// port, the forked server child, XML-RPC serving with its explicit request
// table and the orphan check.
#include "journal/journal.h"
#include "requests/kinds.h"
#include "requests/operations.h"
#include "serving/serving.h"
#include "wire/shared_texts.h"

#include <string>

namespace tavdriver {

namespace {

const char *const kPackageLogger = "velmora.kelvo";
const int kStartAttempts = 30;
const int kQuietAttempts = 5;
// The port is polled this often within each one-second attempt, so that a
// server that is up at once is used at once.
const double kPortPollSeconds = 0.01;

nb::object package_logger() { return globals("logging").attr("getLogger")(kPackageLogger); }

}  // namespace

// --- The server log --------------------------------------------------------

nb::object driver_logger() { return globals("logging").attr("getLogger")(kModule); }

// Closes and detaches every handler of the package logger; a failing close
// is ignored.
void detach_log_handlers() {
    nb::object logger = package_logger();
    // A tuple: the Python code that closing a handler runs cannot change it.
    nb::tuple handlers = nb::tuple(nb::getattr(logger, "handlers"));
    for (nb::handle handler : handlers) {
        try {
            handler.attr("close")();
        } catch (nb::python_error &) {
        }
        logger.attr("removeHandler")(handler);
    }
}

// The process's operations, which the request table names, and their
// helpers.
namespace process {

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
    nb::setattr(self, journal::kHeldRequests, nb::dict());
    // The times that the job's root takes when it is built are the driver's
    // time, which the journal keeps for a recovery to build it again.
    nb::object built_at = globals("time_source").attr("get_time")();
    nb::setattr(self, "_built_at", built_at);
    nb::setattr(self, "_kelvo",
                journal::at_time(built_at, nb::handle(), [] { return globals("Kelvo")(); }));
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
    server.attr("register_multicall_functions")();
    server.attr("register_instance")(self);
    // Logged before the port is published: the runner learns the port only
    // once the log says where the server listens.
    nb::object port = nb::getattr(server, "server_address")[1];
    log_at(self, "info",
           percent_format("Kelvo server (port %s) ready to receive requests------------",
                          nb::make_tuple(port)));
    journal::open(self);
    write_port(self, port);
    try {
        server.attr("serve_forever")();
    } catch (...) {
        server.attr("server_close")();
        journal::close();
        throw;
    }
    server.attr("server_close")();
    journal::close();
}

// The one seam between the wire and the driver: only the names of the
// request table can be called, with the request's values given positionally,
// each at the server's time for it and, when it may change the job, kept in
// the journal before its reply leaves (journal::run_request).
nb::object dispatch(nb::handle self, nb::handle method, nb::handle params) {
    if (!kelvo::is_listed(nb::getattr(self, "_requests"), method))
        throw nb::builtin_exception(
            nb::exception_type::runtime_error,
            nb::cast<std::string>(percent_format("method \"%s\" is not supported",
                                                 nb::make_tuple(method)))
                .c_str());
    return journal::run_request(self, method, params);
}

nb::list list_methods(nb::handle self) {
    nb::list names = nb::list(nb::getattr(self, "_requests"));
    names.sort();
    return names;
}

nb::str method_help(nb::handle self, nb::handle method) {
    if (!kelvo::is_listed(nb::getattr(self, "_requests"), method)) return nb::str("");
    return nb::borrow<nb::str>(nb::getattr(self, "_request_help")[method]);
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

// The job of a server whose runner has gone is kept: every context still
// open is closed as errored and the XML reports are written into the logs
// directory, as the runner would have asked. A job that no client joined
// has nothing to keep; a failure is logged and ends nothing more.
void keep_orphaned_job(nb::handle driver, nb::handle log) {
    nb::object root = nb::getattr(nb::getattr(driver, "_clients"), "root");
    if (root.is_none()) return;
    try {
        bool closed = teardown::close_and_report_job(driver);
        log.attr("warning")("the job's runner has gone: %s, and ResultsDetails.xml, "
                            "ResultsSummary.xml and xunit.xml were written into %s",
                            closed ? "its open contexts were closed as errored"
                                   : "some of its open contexts could not be closed",
                            nb::getattr(driver, "_logsdir"));
    } catch (nb::python_error &error) {
        log.attr("error")("the job's runner has gone and its reports could not be written: %s",
                          error.value());
    }
}

// Ends a serving process whose parent has gone: re-parented to process 1, or
// to any process other than the one that started it. The job is kept first.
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
    nb::object log = nb::getattr(self, kServerLog);
    nb::object started_by = nb::getattr(self, kParentPid);
    if (started_by.equal(nb::int_(1)))
        log.attr("warning")("exiting orphan Kelvo server process %s: it had no parent to watch "
                            "from its start (its parent was process 1, as for a server started "
                            "detached)",
                            pid);
    else
        log.attr("warning")("exiting orphan Kelvo server process %s: the process that started it "
                            "(pid %s) has ended, process %s is its parent now",
                            pid, started_by, ppid);
    nb::object driver = nb::getattr(self, "instance", nb::none());
    if (!driver.is_none()) keep_orphaned_job(driver, log);
    globals("sys").attr("exit")(0);
}

bool test_connection(nb::handle) { return true; }
nb::object host(nb::handle self) { return nb::getattr(self, "_hostname"); }
nb::object pid(nb::handle self) { return nb::getattr(self, "_serverpid"); }

nb::object construct(const RequestRow &row) {
    return nb::cpp_function(&init_driver, nb::name(row.name), nb::is_method(),
                            nb::arg("logsdir").none(), nb::arg("logfilename").none(),
                            nb::arg("verbose").none() = false,
                            nb::arg("hostname").none() = "127.0.0.1", nb::arg("port").none() = 0);
}

}  // namespace process

void define_orphan_free_server(nb::module_ &m) {
    kelvo::ClassBuilder("OrphanFreeSimpleXMLRPCServer", kModule,
                        nb::handle(m.attr("SimpleXMLRPCServer")))
        .attr("__doc__", nb::str("The standard XML-RPC server, ending its process once the "
                                 "process that started it has gone."))
        // Tens of client processes connect at once; the standard queue of 5
        // resets connections, and a reset request is lost data.
        .attr("request_queue_size", nb::int_(128))
        .attr("most_in_flight", nb::int_(kMostInFlight))
        .method("__init__", &process::server_init)
        .method("service_actions", &process::service_actions)
        .method("serve_forever", &serve_side_by_side, nb::arg("poll_interval") = 0.5)
        .method("system_multicall", &system_multicall,
                nb::sig("def system_multicall(self, calls, /)"),
                "Runs a batch of calls in one request, in "
                "order: `calls` is an array of structs {'methodName': name, 'params': "
                "[values]}. Answers an array with, for each call in its place, [its "
                "result], or the struct {'faultCode', 'faultString'} of its fault; a failed "
                "call ends nothing of the others. Each call is checked, run and logged as a "
                "call of its own; system.multicall itself cannot be called inside one.")
        .method("_marshaled_dispatch", &marshaled_dispatch, nb::arg("data"),
                nb::arg("dispatch_method").none() = nb::none(), nb::arg("path").none() = nb::none())
        .build(m);
}

}  // namespace tavdriver
