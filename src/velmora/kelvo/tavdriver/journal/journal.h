// The request journal: every request that may change the job, kept in the
// logs directory before its reply leaves, and the replay that rebuilds the
// job from it.
#pragma once

#include "driver.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavdriver {

class Request;

namespace journal {

// The journal's file in the logs directory.
inline constexpr const char *kFileName = "kelvo.journal";

// Starts a new journal in the driver's logs directory for the serving
// process (a journal left there by an earlier job is replaced), beginning
// with the time at which the driver was built: from now on every request
// that may change the job is written to it, and what was written reaches
// the disk at most a second later. A driver that resumes a journal (its
// field kResumedBytes holds how many of the file's bytes are whole) goes on
// appending to it instead, after its whole records. A journal that cannot be
// written is not kept, which the server log says; the server serves on.
void open(nb::handle driver);

// The driver's field that holds how many bytes of the journal in its logs
// directory its replay read whole, when it resumes that journal.
inline constexpr const char *kResumedBytes = "_resumed_journal_bytes";

// The driver's field that counts, by client identity (clienthost, pid), the
// requests that may change the job which the driver ran: live, or replayed
// from a journal.
inline constexpr const char *kHeldRequests = "_held_requests";

// Syncs the serving process's journal to disk and closes it, if one is open.
void close();

// Runs the public request `method` of the driver on `params` at the
// server's own time for it, which every time that the request stamps reads
// (velmora.utils.utils.get_time). A request that may change the job is
// written to the open journal once it has run, failed or not, before its
// reply leaves: with that time and the file sizes it measured. A request
// that the journal cannot encode (nested too deep) is refused before it
// runs; a journal that cannot write stops, which the server log says.
nb::object run_request(nb::handle driver, nb::handle method, nb::handle params);

// The request get_held_requests: how many requests that may change the
// job the driver holds from the caller, and which requests those are.
nb::dict held_requests(Request &request);

// One request as the journal kept it.
struct Record {
    nb::object method;
    nb::object params;  // a tuple
    nb::object time;    // a datetime
    nb::object sizes;   // the file sizes it measured, a list
};

// What a journal file holds: the time at which its driver was built (null
// when the file holds no whole opening frame), its whole records in their
// order, and where its first frame that is not whole starts (or the file's
// size).
struct Contents {
    nb::object built_at;
    std::vector<Record> records;
    size_t whole_bytes = 0;
    size_t file_bytes = 0;
};

// Why a file cannot be read as a journal, for the user.
struct Unreadable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The contents of the journal file at `file` (its name in the file system's
// encoding), called `path` in messages; Unreadable when there is none, or it
// is no journal, or another format's.
Contents read(const std::string &file, const std::string &path);

// Runs `record` through the driver's dispatch (_dispatch), as a live request
// runs, at its recorded time; the recovering process has no journal open. A
// request that failed when it was live fails again the same way, which the
// replay passes over.
void replay(nb::handle driver, const Record &record);

// Runs `action()` while every time stamped reads `time` and, when `sizes`
// is given (a velmora.utils.utils.FileSizes), every file size goes through it.
nb::object at_time(nb::handle time, nb::handle sizes, const std::function<nb::object()> &action);

}  // namespace journal

}  // namespace tavdriver
