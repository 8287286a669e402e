// The stand-alone server program (kelvo-server): its command line, the
// driver it serves in the foreground (a new job, or a dead server's resumed),
// its end on Ctrl-C, and the recovery of a dead server's job.
#include "serving/serving.h"

#include <csignal>
#include <string>

namespace tavdriver {

namespace {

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
    parser.attr("add_argument")(
        "--recover", nb::arg("metavar") = "LOGS",
        nb::arg("help") = "Rebuild the job of a dead server from the journal in LOGS, close "
                          "what is open as errored, write the reports into LOGS and exit "
                          "(no port needed; status 2: LOGS holds no journal that this version "
                          "reads)");
    parser.attr("add_argument")(
        "--resume", nb::arg("action") = "store_true",
        nb::arg("help") = "With -p, -d and -f: rebuild the job of a dead server from the "
                          "journal in the logs directory, as --recover does but closing "
                          "nothing, then serve it on, appending to the same journal (status "
                          "2: the logs directory holds no journal that this version reads)");
    return parser;
}

// The status of a --resume whose logs directory holds no journal this
// version reads, as --recover's.
const int kNoJournal = 2;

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

// The signal that stopped the program: Ctrl-C unless SIGTERM's handler says
// otherwise.
int stopping_signal = SIGINT;

// SIGTERM (a service manager's stop, the pytest plugin's) ends the program as
// Ctrl-C does, whatever disposition the program inherited: the handler raises
// KeyboardInterrupt where the server waits.
void stop_on_signal(int signal_number, nb::handle /* frame */) {
    stopping_signal = signal_number;
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw nb::python_error();
}

void stop_on_sigterm() {
    kelvo::import_attr("signal", "signal")(SIGTERM, nb::cpp_function(&stop_on_signal));
}

// Ctrl-C or SIGTERM ends the program as a console program ends: the server
// is closed by then (run_server closes it on the way out), the log says so
// and is closed, and the status is 128 + the signal, with no traceback.
int end_on_interrupt() {
    driver_logger().attr("info")(stopping_signal == SIGTERM
                                     ? "Kelvo server stopped by SIGTERM"
                                     : "Kelvo server stopped by an interrupt (Ctrl-C)");
    detach_log_handlers();
    return 128 + stopping_signal;
}

}  // namespace

int run_standalone(nb::handle argv) {
    nb::object options = command_line_parser().attr("parse_known_args")(argv)[0];
    if (nb::object logs = given(options, "recover"); !logs.is_none()) return recover(logs);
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
    stop_on_sigterm();
    try {
        auto build = [&] {
            return globals("TavDriver")(nb::arg("logsdir") = logsdir, nb::arg("verbose") = verbose,
                                        nb::arg("port") = port,
                                        nb::arg("logfilename") = logfilename);
        };
        nb::object driver = kelvo::truthy(nb::getattr(options, "resume"))
                                ? resumed_driver(logsdir, build)
                                : build();
        if (!driver.is_valid()) {
            detach_log_handlers();
            return kNoJournal;
        }
        driver.attr("run_server")();
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_KeyboardInterrupt)) throw;
        return end_on_interrupt();
    }
    return 0;
}

}  // namespace tavdriver
