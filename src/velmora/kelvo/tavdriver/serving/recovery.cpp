// kelvo-server --recover LOGS: the job of a dead server rebuilt from its
// journal, closed as the orphaned server closes it, and its reports written;
// and kelvo-server --resume: the job rebuilt to be served on.
#include "journal/journal.h"
#include "requests/operations.h"
#include "serving/serving.h"

#include <string>

namespace tavdriver {

namespace {

// The recovery's own server log, beside the dead server's.
const char *const kRecoveryLog = "kelvo-recovery.log";
// The log view page, under the name that the pytest plugin gives it.
const char *const kLogView = "log.html";
// The status of a directory that holds no journal this version reads.
const int kNoJournal = 2;

void write_line(const char *stream, const std::string &text) {
    nb::object out = nb::getattr(globals("sys"), stream);
    out.attr("write")(nb::str((text + "\n").c_str()));
    out.attr("flush")();
}

std::string text_of(nb::handle value) { return nb::cast<std::string>(nb::str(value)); }

// The log view page of the job's testsuite, when it has one.
void write_log_view(nb::handle driver, nb::handle logsdir) {
    nb::object suite = nb::getattr(nb::getattr(driver, "_kelvo"), "testsuite", nb::none());
    if (suite.is_none()) return;
    write_logs_text(logsdir, kLogView, globals("generate_html")(suite));
}

// A driver that `build()` makes as the journal's was, at the time it was built.
nb::object rebuilt_driver(const journal::Contents &contents,
                          const std::function<nb::object()> &build) {
    if (!contents.built_at.is_valid()) return build();
    return journal::at_time(contents.built_at, nb::handle(), build);
}

// Names the bytes after the journal's last whole record, which are left out.
void name_torn_tail(const journal::Contents &contents, const std::string &path) {
    if (contents.whole_bytes == contents.file_bytes) return;
    write_line("stderr", "kelvo-server: the last record of " + path +
                             " is torn (the server died while writing it): its " +
                             std::to_string(contents.file_bytes - contents.whole_bytes) +
                             " bytes from offset " + std::to_string(contents.whole_bytes) +
                             " are left out");
}

// Closes the rebuilt job at the time of its last request, the last that the
// server is known to have lived, and writes its reports; the exit status.
int close_and_report(nb::handle driver, nb::handle logsdir, const journal::Record &last) {
    bool closed = true;
    try {
        journal::at_time(last.time, nb::handle(), [&] {
            closed = teardown::close_and_report_job(driver);
            write_log_view(driver, logsdir);
            return nb::none();
        });
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        write_line("stderr", "kelvo-server: the reports could not be written: " +
                                 text_of(error.value()));
        return 1;
    }
    if (!closed)
        write_line("stderr", "kelvo-server: some open contexts could not be closed (see " +
                                 std::string(kRecoveryLog) + ")");
    return closed ? 0 : 1;
}

// The contents of the journal in `logsdir`, whose torn last record is named;
// false when there is no journal that this version reads, which is said as
// what cannot be done (`doing`).
bool read_journal(nb::handle logsdir, const char *doing, journal::Contents &contents,
                  std::string &path) {
    nb::object file = globals("os").attr("path").attr("join")(logsdir, journal::kFileName);
    path = text_of(file);
    try {
        contents = journal::read(std::string(bytes_view(globals("os").attr("fsencode")(file))),
                                 path);
    } catch (journal::Unreadable &error) {
        write_line("stderr", std::string("kelvo-server: cannot ") + doing + ": " + error.what());
        return false;
    }
    name_torn_tail(contents, path);
    return true;
}

}  // namespace

nb::object resumed_driver(nb::handle logsdir, const std::function<nb::object()> &build) {
    journal::Contents contents;
    std::string path;
    if (!read_journal(logsdir, "resume", contents, path)) return nb::object();
    nb::object driver = rebuilt_driver(contents, build);
    // The replayed requests' log records are in the server log already.
    nb::object logging = globals("logging");
    logging.attr("disable")(logging.attr("CRITICAL"));
    try {
        for (const journal::Record &record : contents.records) journal::replay(driver, record);
    } catch (...) {
        logging.attr("disable")(logging.attr("NOTSET"));
        throw;
    }
    logging.attr("disable")(logging.attr("NOTSET"));
    if (contents.built_at.is_valid())
        nb::setattr(driver, journal::kResumedBytes, nb::int_(contents.whole_bytes));
    log_at(driver, "info",
           ("Kelvo server resumed the job of " + std::to_string(contents.records.size()) +
            " requests from the journal " + path)
               .c_str());
    return driver;
}

int recover(nb::handle logsdir) {
    journal::Contents contents;
    std::string path;
    if (!read_journal(logsdir, "recover", contents, path)) return kNoJournal;
    nb::object driver = rebuilt_driver(contents, [&] {
        return globals("TavDriver")(nb::arg("logsdir") = logsdir,
                                    nb::arg("logfilename") = kRecoveryLog);
    });
    for (const journal::Record &record : contents.records) journal::replay(driver, record);
    std::string count = std::to_string(contents.records.size()) + " requests";
    int status = 0;
    if (nb::getattr(nb::getattr(driver, "_clients"), "root").is_none()) {
        write_line("stdout", "kelvo-server: the journal " + path + " holds " + count +
                                 " and no client joined its job: no report was written");
    } else {
        status = close_and_report(driver, logsdir, contents.records.back());
        if (status == 0)
            write_line("stdout", "kelvo-server: the job of " + count + " in " + path +
                                     " was recovered: its open contexts were closed as errored, "
                                     "and ResultsDetails.xml, ResultsSummary.xml, xunit.xml, "
                                     "report.html and " + kLogView + " were written into " +
                                     text_of(logsdir));
    }
    detach_log_handlers();
    return status;
}

}  // namespace tavdriver
