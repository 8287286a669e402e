// The serving side of the driver (the process, the reply path, the
// connection handler, the loop over open connections and the stand-alone
// program): what its files use of one another.
#pragma once

#include "wire/wire.h"

#include <ctime>
#include <deque>
#include <functional>

namespace tavdriver {

// The most that a call's body may hold, compressed or not: a larger one is
// refused with a fault. A compressed call decodes to 20 MiB at the most (the
// standard handler's limit), and a plain call of a 20 MiB log is well below.
inline constexpr size_t kLargestCall = size_t(64) << 20;

// What the requests being read and the replies waiting to be sent may hold
// in all, by default (the server's `most_in_flight`): beyond it the loop
// reads on only the requests that fit, oldest first, and dispatches no more
// until replies have left.
inline constexpr size_t kMostInFlight = 4 * kLargestCall;

// The monotonic clock, in seconds.
inline double monotonic_seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The driver's logger, whose records go to the server log.
nb::object driver_logger();

// Closes and detaches every handler of the package logger; a failing close
// is ignored.
void detach_log_handlers();

// Notes that the request handler of this thread decoded `call` from a body
// of `sent` compressed bytes, for the reply path to judge the call's cost by.
void note_compressed_call(nb::handle call, size_t sent);

// xmlrpc.client.Fault, which reaches a client with its code.
nb::handle fault_class();

// The generic fault that an error other than a fault becomes: code 1, with
// the error's type and text, as the standard dispatcher makes it.
nb::object generic_fault(nb::handle type, nb::handle value);

// The server's system.multicall: each call of the list `calls` dispatched
// as a call of its own, answered by a list of [result] or fault structs.
nb::list system_multicall(nb::handle server, nb::handle calls);

// The reply bytes to the XML-RPC call `data`: the server's _marshaled_dispatch.
nb::object marshaled_dispatch(nb::handle self, nb::handle data, nb::handle dispatch_method,
                              nb::handle path);

// The reply bytes of the fault that refuses a call larger than kLargestCall.
nb::object oversized_call_reply(nb::handle server);

// The reply bytes that a connection's handler wrote while the server's loop
// ran its exchange, held for the loop to send beside the other connections:
// the bytes objects in order, and how much of the first one is sent.
struct HeldReply {
    std::deque<nb::object> pieces;
    size_t first_sent = 0;
    size_t bytes = 0;  // not yet sent
};

// Runs one exchange of the request handler `handler`, whose request is read
// first from `received` (the bytes that the server's loop read for it), and
// whose call body is `body` when the loop read it whole (none otherwise); the
// exchange has `seconds` left of its deadline. What the handler writes to its
// connection's writer meanwhile is held in `reply`, not sent. Whether the
// handler closes the connection: it is finished then.
bool run_exchange(nb::handle handler, nb::handle received, nb::handle body, double seconds,
                  HeldReply &reply);

// The stand-alone recovery (kelvo-server --recover LOGS): rebuilds the job
// from the journal in LOGS, closes every context still open as errored and
// writes the reports into LOGS; returns the program's exit status.
int recover(nb::handle logsdir);

// The driver that `build()` makes, holding the job rebuilt from the journal
// in `logsdir` without closing anything, whose serving appends to that
// journal; a null object, said on standard error, when `logsdir` holds no
// journal that this version reads.
nb::object resumed_driver(nb::handle logsdir, const std::function<nb::object()> &build);

// The server's serve_forever: the requests of all open connections are read
// side by side and dispatched one at a time, each once it is whole.
void serve_side_by_side(nb::handle server, double poll_interval);

}  // namespace tavdriver
