// The server's loop: the requests of every open connection are read side by
// side, each one dispatched once it is whole, one request at a time, and
// each reply is sent side by side with the others, so that a connection on
// which nothing arrives, or whose client does not read its reply, holds no
// other client. New connections are accepted side by side too, many in a
// turn, and not while the process has no descriptor left for one.
#include "serving/serving.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace tavdriver {

namespace {

// How much of a connection is read in one turn, so that a fast sender
// does not keep the loop from the others.
const size_t kReadPerTurn = size_t(4) << 20;
const size_t kReadPiece = 64 * 1024;
// A request that holds no more than this is read whatever the others hold.
const size_t kFreelyHeld = size_t(1) << 20;
// The most that the head of a request may hold: the request line and 100
// headers, each line of the longest length that the handler reads.
const size_t kLargestHead = 101 * kLongestHeadLine;
// How many connections are accepted in one turn at the most, so that a
// crowd of new ones does not keep the loop from the open ones.
const int kAcceptsPerTurn = 128;
// How many held reply pieces leave in one send.
const int kPiecesPerSend = 64;

// --- An open connection ------------------------------------------------------

// What a connection does once its held reply is sent: reads its next
// request, closes, or reads and drops what its client still sends.
enum class Then { nothing, read_on, close, drain };

// A connection that the loop reads and writes: the bytes of its request as
// they come, and the body of the call once the head has declared its
// length, read into the bytes object that the handler will be given; then
// the reply that the handler wrote, sent as the client takes it. Its clock
// counts only the time that the server spends serving connections, not on
// requests, and stands still while the loop holds the connection back.
struct Connection {
    nb::object socket, address, handler;
    int fd = -1;
    std::string received;  // the head, and what follows it until a body is set up
    std::string following;  // what came after the declared body: the next request's
    RequestHead head;
    nb::object body;  // the declared body, filled as it comes
    size_t body_filled = 0;
    // A body sent up to the end of the stream (a length of -1), which the
    // handler refuses whatever it holds: only its size is kept.
    bool counting = false;
    size_t counted = 0;
    bool ended = false;  // the peer sent its last byte
    // Refused as larger than a call may be: what the client still sends is
    // read and dropped, so that it gets to read the fault.
    bool draining = false;
    bool broken = false;  // a send failed: the connection is dropped
    bool reading = false;  // read in this turn
    HeldReply reply;
    Then then = Then::nothing;
    double started = 0, last_moved = 0;
    double held_back_at = 0;  // when the loop began holding it back (0: it does not)
};

using ConnectionPtr = std::unique_ptr<Connection>;
using Connections = std::list<ConnectionPtr>;

bool is_writing(const Connection &connection) { return !connection.reply.pieces.empty(); }

class Loop {
public:
    Loop(nb::handle server, double poll_interval)
        : server_(server), poll_interval_(poll_interval),
          handler_class_(kelvo::field(server, "RequestHandlerClass")),
          most_in_flight_(nb::cast<size_t>(kelvo::field(server, "most_in_flight"))) {
        listener_ = nb::cast<int>(kelvo::field(server, "fileno")());
        answers_continue_ = kelvo::truthy(checked(PyObject_RichCompare(
            kelvo::field(handler_class_, "protocol_version").ptr(),
            kelvo::interned("HTTP/1.1").ptr(), Py_GE)));
    }

    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;

    ~Loop() {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        for (ConnectionPtr &connection : open_) close_quietly(*connection);
        PyErr_Restore(type, value, traceback);
    }

    // One turn: waits for bytes, room to send or a connection, reads and
    // sends what it can, accepts, and dispatches the requests made whole or
    // out of time.
    void turn() {
        plan_reading();
        if (!accepting_ && (open_.size() < open_when_refused_ ||
                            clock() - refused_at_ >= poll_interval_))
            accepting_ = true;
        std::vector<Connection *> watching;
        std::vector<pollfd> watched = wait(watching);
        for (size_t i = 0; i < watching.size(); ++i) {
            short events = watched[i + 1].revents;
            Connection &connection = *watching[i];
            if (events && is_writing(connection)) send_held(connection);
            if (events && connection.reading) read_from(connection, kReadPerTurn);
        }
        if (watched[0].revents & POLLIN) accept_waiting();
        dispatch_ready();
    }

private:
    // --- Memory: which requests are read on ---------------------------------

    // What the connection's request holds once whole; for a head not yet
    // whole, what it holds now while that is little, else the most a head
    // may hold.
    static size_t needed_by(const Connection &connection) {
        size_t held = connection.received.size() + connection.following.size();
        if (connection.body.is_valid())
            return held + size_t(PyBytes_GET_SIZE(connection.body.ptr()));
        if (connection.head.end || held < kFreelyHeld) return held;
        return kLargestHead;
    }

    // Whether the loop has read more of the request than a request may hold
    // freely: it is in flight, and goes on before any that is not.
    static bool is_in_flight(const Connection &connection) {
        return connection.received.size() + connection.body_filled > kFreelyHeld;
    }

    // Which connections are read in this turn. A request that holds little
    // is read; the larger ones are read while what they need when whole fits
    // in the bound on requests in flight, those in flight first and then the
    // oldest, so that each of them finishes. A younger one waits behind an
    // older one that does not fit yet, and its clock stands still meanwhile.
    void plan_reading() {
        double now = clock();
        std::vector<Connection *> large;
        size_t needed = 0;
        replies_held_ = 0;
        for (ConnectionPtr &each : open_) {
            Connection &connection = *each;
            replies_held_ += connection.reply.bytes;
            connection.reading = false;
            // A request whole, or a reply not yet sent: nothing to read but
            // what a refused call's client still sends.
            if (connection.draining || is_writing(connection) ||
                connection.then != Then::nothing || connection.broken || is_whole(connection)) {
                connection.reading = connection.draining;
                continue;
            }
            size_t need = needed_by(connection);
            if (need <= kFreelyHeld) {
                read_on(connection, now);
                continue;
            }
            large.push_back(&connection);
            needed += need;
        }
        if (needed > most_in_flight_)
            std::stable_sort(large.begin(), large.end(),
                             [](const Connection *a, const Connection *b) {
                                 if (is_in_flight(*a) != is_in_flight(*b)) return is_in_flight(*a);
                                 return a->started < b->started;
                             });
        size_t admitted = 0;
        bool waiting = false;
        for (Connection *connection : large) {
            size_t need = needed_by(*connection);
            waiting = waiting || (admitted && admitted + need > most_in_flight_);
            if (waiting) {
                hold_back(*connection, now);
                continue;
            }
            admitted += need;
            read_on(*connection, now);
        }
    }

    // The loop holds the connection back: its clock stands still.
    static void hold_back(Connection &connection, double now) {
        if (!connection.held_back_at) connection.held_back_at = now;
    }

    // The loop lets the connection go on: its clock runs again.
    static void let_go(Connection &connection, double now) {
        if (!connection.held_back_at) return;
        double held = now - connection.held_back_at;
        connection.started += held;
        connection.last_moved += held;
        connection.held_back_at = 0;
    }

    static void read_on(Connection &connection, double now) {
        let_go(connection, now);
        connection.reading = true;
    }

    // --- Waiting -------------------------------------------------------------

    // The clock of the connections: the time spent waiting, reading and
    // sending, not dispatching.
    double clock() const { return monotonic_seconds() - dispatching_; }

    double limit(const char *name) const {
        nb::object seconds = kelvo::field(handler_class_, name);
        return seconds.is_none() ? INFINITY : nb::cast<double>(seconds);
    }

    // When the connection's exchange runs out of time: its request deadline
    // from its start, or the timeout of a receive or send since bytes last
    // moved. A connection held back has all the time it needs.
    double expiry(const Connection &connection) const {
        if (connection.held_back_at) return INFINITY;
        return std::min(connection.started + limit("request_deadline"),
                        connection.last_moved + limit("timeout"));
    }

    bool is_expired(const Connection &connection) const { return clock() >= expiry(connection); }

    // Whether the connection goes on without waiting for anything: dropped,
    // or its reply sent and what it does then not yet done.
    static bool has_a_step_to_take(const Connection &connection) {
        return connection.broken || (connection.then != Then::nothing && !is_writing(connection));
    }

    // Waits for bytes or room to send on any of the connections (those
    // watched are put in `watching`), or a new connection, at most until the
    // poll interval ends or a connection's time is out; not at all while a
    // connection has its next step to take (its reply sent in the last
    // pass, which may not have looked at it again).
    std::vector<pollfd> wait(std::vector<Connection *> &watching) {
        std::vector<pollfd> watched{{accepting_ ? listener_ : -1, POLLIN, 0}};
        double seconds = poll_interval_, now = clock();
        for (ConnectionPtr &each : open_) {
            if (has_a_step_to_take(*each)) seconds = 0;
            short events = short((each->reading ? POLLIN : 0) | (is_writing(*each) ? POLLOUT : 0));
            if (!events) continue;
            watched.push_back({each->fd, events, 0});
            watching.push_back(each.get());
            seconds = std::min(seconds, expiry(*each) - now);
        }
        int milliseconds = int(std::ceil(std::max(seconds, 0.0) * 1000));
        int ready;
        {
            nb::gil_scoped_release unlocked;
            ready = poll(watched.data(), watched.size(), milliseconds);
        }
        if (ready < 0 && errno != EINTR) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw nb::python_error();
        }
        if (ready <= 0)
            for (pollfd &each : watched) each.revents = 0;
        // Every turn, not only when the wait was interrupted: a signal taken
        // by another thread (the journal's), or while the loop was not
        // waiting, interrupts no wait, and its handler runs only here.
        if (PyErr_CheckSignals() < 0) throw nb::python_error();
        return watched;
    }

    // --- Accepting -----------------------------------------------------------

    bool listener_ready() const {
        pollfd listener{listener_, POLLIN, 0};
        return poll(&listener, 1, 0) == 1 && (listener.revents & POLLIN);
    }

    // The connections waiting to be accepted, up to kAcceptsPerTurn.
    void accept_waiting() {
        for (int accepted = 0; accepted < kAcceptsPerTurn; ++accepted)
            if ((accepted && !listener_ready()) || !accept_one()) return;
    }

    // A new connection, as the standard server takes one, read from now on;
    // false when none was taken. Out of descriptors, the loop stops
    // accepting until a connection closes or a poll interval has passed:
    // the waiting connection would otherwise wake every turn at once.
    bool accept_one() {
        nb::object request, address;
        try {
            nb::object accepted = kelvo::field(server_, "get_request")();
            request = accepted[0];
            address = accepted[1];
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_OSError)) throw;
            if (is_out_of_descriptors(error)) {
                accepting_ = false;
                refused_at_ = clock();
                open_when_refused_ = open_.size();
            }
            return false;
        }
        if (!kelvo::truthy(kelvo::field(server_, "verify_request")(request, address))) {
            kelvo::field(server_, "shutdown_request")(request);
            return true;
        }
        auto connection = std::make_unique<Connection>();
        connection->socket = request;
        connection->address = address;
        connection->fd = nb::cast<int>(kelvo::field(request, "fileno")());
        connection->started = connection->last_moved = clock();
        // A client sends its request right after it connects: it is often
        // there already.
        read_from(*connection, kReadPiece);
        open_.push_back(std::move(connection));
        return true;
    }

    static bool is_out_of_descriptors(nb::python_error &error) {
        nb::object code = nb::getattr(error.value(), "errno", nb::none());
        return code.equal(nb::int_(EMFILE)) || code.equal(nb::int_(ENFILE));
    }

    // --- Reading -------------------------------------------------------------

    // Reads at most `most` bytes of the connection: into the rest of the
    // body's bytes object, else into the received bytes.
    void read_from(Connection &connection, size_t most) {
        if (connection.draining) return drain(connection);
        for (size_t read = 0; read < most && !is_whole(connection);) {
            char *into;
            size_t room;
            if (connection.body.is_valid()) {
                into = PyBytes_AS_STRING(connection.body.ptr()) + connection.body_filled;
                room = size_t(PyBytes_GET_SIZE(connection.body.ptr())) - connection.body_filled;
            } else {
                into = piece_.data();
                room = piece_.size();
            }
            ssize_t got = recv(connection.fd, into, room, MSG_DONTWAIT);
            size_t taken = got > 0 ? size_t(got) : 0;
            if (connection.body.is_valid())
                connection.body_filled += taken;
            else if (connection.counting)
                connection.counted += taken;
            else
                connection.received.append(piece_.data(), taken);
            bool new_line = !connection.body.is_valid() && std::memchr(into, '\n', taken);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            // The end of the stream, or an error that the handler then meets
            // itself when it reads the socket.
            if (got <= 0) {
                connection.ended = true;
                break;
            }
            read += taken;
            connection.last_moved = clock();
            // The head is judged again once a line has ended, or a line
            // may have grown longer than the handler reads.
            if (!connection.head.end && (new_line || connection.received.size() >= kLongestHeadLine))
                take_head(connection);
        }
    }

    void drain(Connection &connection) {
        for (size_t read = 0; read < kReadPerTurn;) {
            ssize_t got = recv(connection.fd, piece_.data(), piece_.size(), MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
            if (got <= 0) {
                connection.ended = true;
                return;
            }
            read += size_t(got);
        }
    }

    // Whether the request is refused unread as larger than a call may be.
    static bool is_oversized(const Connection &connection) {
        const RequestHead &head = connection.head;
        if (!head.end || !head.length) return false;
        if (*head.length >= 0) return size_t(*head.length) > kLargestCall;
        return connection.counted > kLargestCall;
    }

    // Once the head is whole, its declared body is read into a bytes object
    // of its size (none when larger than a call may be: refused unread); a
    // body up to the end of the stream is counted.
    void take_head(Connection &connection) {
        connection.head = read_request_head(connection.received, answers_continue_,
                                            handler_class_);
        const RequestHead &head = connection.head;
        if (!head.end || head.at_end_only || !head.length) return;
        if (*head.length < 0) {
            connection.counting = true;
            connection.counted = connection.received.size() - head.end;
            connection.received.resize(head.end);
            return;
        }
        if (size_t(*head.length) > kLargestCall) return;
        size_t length = size_t(*head.length);
        size_t arrived = std::min(connection.received.size() - head.end, length);
        connection.body = nb::steal(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(length)));
        if (!connection.body.is_valid()) throw nb::python_error();
        std::copy_n(connection.received.data() + head.end, arrived,
                    PyBytes_AS_STRING(connection.body.ptr()));
        connection.body_filled = arrived;
        connection.following = connection.received.substr(head.end + arrived);
        connection.received.resize(head.end);
    }

    // Whether the handler can read the request from what has come: a head
    // with the body it declares (a length of -1: the bytes up to the end of
    // the stream, as long as they stay within what a call may hold), a head
    // that the handler takes at its end, or whatever came before the end of
    // the stream.
    static bool is_whole(const Connection &connection) {
        const RequestHead &head = connection.head;
        if (connection.ended || head.at_end_only || is_oversized(connection)) return true;
        if (!head.end || *head.length < 0) return false;
        return connection.body.is_valid() && connection.body_filled == size_t(*head.length);
    }

    // --- Sending -------------------------------------------------------------

    // Sends what the connection's socket takes now of its held reply; a
    // failed send breaks the connection.
    void send_held(Connection &connection) {
        HeldReply &reply = connection.reply;
        while (!reply.pieces.empty()) {
            iovec pieces[kPiecesPerSend];
            int count = 0;
            for (auto at = reply.pieces.begin(); at != reply.pieces.end() && count < kPiecesPerSend;
                 ++at, ++count) {
                size_t skipped = count ? 0 : reply.first_sent;
                pieces[count] = {PyBytes_AS_STRING(at->ptr()) + skipped,
                                 size_t(PyBytes_GET_SIZE(at->ptr())) - skipped};
            }
            msghdr message{};
            message.msg_iov = pieces;
            message.msg_iovlen = size_t(count);
            ssize_t sent = sendmsg(connection.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
            if (sent <= 0) {
                connection.broken = true;
                return;
            }
            take_sent(reply, size_t(sent));
            connection.last_moved = clock();
        }
    }

    static void take_sent(HeldReply &reply, size_t sent) {
        reply.bytes -= sent;
        while (sent) {
            size_t left = size_t(PyBytes_GET_SIZE(reply.pieces.front().ptr())) - reply.first_sent;
            if (sent < left) {
                reply.first_sent += sent;
                return;
            }
            sent -= left;
            reply.pieces.pop_front();
            reply.first_sent = 0;
        }
    }

    // --- Dispatching ---------------------------------------------------------

    // Goes through the connections: drops the broken ones and those out of
    // time, lets those whose reply is sent go on, and dispatches, one at a
    // time, the requests that are whole and those whose time is out, which
    // the handler reads from what came and then finds the deadline passed,
    // as it would reading them itself. A whole request waits while the
    // replies held for other connections fill the bound on what is in
    // flight.
    void dispatch_ready() {
        for (auto at = open_.begin(); at != open_.end();) {
            Connection &connection = **at;
            if (connection.broken) {
                at = drop(at);
            } else if (is_writing(connection)) {
                at = is_expired(connection) ? time_out(at) : std::next(at);
            } else if (connection.then != Then::nothing) {
                at = go_on(at);
            } else if (connection.draining) {
                at = connection.ended || is_expired(connection) ? drop(at) : std::next(at);
            } else {
                at = dispatch_if_ready(at);
            }
        }
    }

    Connections::iterator dispatch_if_ready(Connections::iterator at) {
        Connection &connection = **at;
        bool whole = is_whole(connection);
        if (!whole && !is_expired(connection)) return std::next(at);
        if (whole && replies_held_ >= most_in_flight_) {
            hold_back(connection, clock());
            return std::next(at);
        }
        let_go(connection, clock());
        ConnectionPtr taken = std::move(*at);
        at = open_.erase(at);
        double started = monotonic_seconds();
        bool kept = dispatch(*taken, whole);
        dispatching_ += monotonic_seconds() - started;
        if (kept) {
            replies_held_ += taken->reply.bytes;
            send_held(*taken);
            // Looked at again in this pass: its reply may be sent, or its
            // next request whole already.
            open_.push_back(std::move(taken));
        }
        return at;
    }

    // The reply is sent: the connection reads its next request, closes, or
    // reads and drops what its client still sends.
    Connections::iterator go_on(Connections::iterator at) {
        Connection &connection = **at;
        Then then = std::exchange(connection.then, Then::nothing);
        if (then == Then::close) return close(at);
        if (then == Then::drain && shutdown(connection.fd, SHUT_WR) < 0) return close(at);
        connection.started = connection.last_moved = clock();
        if (then == Then::read_on && !connection.received.empty()) take_head(connection);
        return at;  // looked at again: its next request may be whole already
    }

    // The connection out of time while its reply is sent: dropped, with the
    // line that the standard handler writes when its send times out.
    Connections::iterator time_out(Connections::iterator at) {
        Connection &connection = **at;
        try {
            nb::object timed_out = nb::handle(PyExc_TimeoutError)(
                "the exchange did not end within its deadline");
            kelvo::field(connection.handler, "log_error")("Request timed out: %r", timed_out);
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_Exception)) throw;
        }
        return drop(at);
    }

    Connections::iterator drop(Connections::iterator at) {
        close_quietly(**at);
        return open_.erase(at);
    }

    Connections::iterator close(Connections::iterator at) {
        kelvo::field(server_, "shutdown_request")((*at)->socket);
        return open_.erase(at);
    }

    // The handler's bytes: what came, and the declared body when whole (for
    // a body up to the end of the stream, its size).
    static std::pair<nb::object, nb::object> hand_over(Connection &connection, bool whole) {
        nb::object body = nb::none();
        if (connection.body.is_valid() && whole &&
            connection.body_filled == size_t(PyBytes_GET_SIZE(connection.body.ptr()))) {
            body = connection.body;
        } else if (connection.body.is_valid()) {
            connection.received.append(PyBytes_AS_STRING(connection.body.ptr()),
                                       connection.body_filled);
        } else if (connection.counting && whole) {
            body = nb::int_(connection.counted);
        }
        nb::object received = nb::bytes(connection.received.data(), connection.received.size());
        connection.received = std::move(connection.following);
        connection.following.clear();
        connection.body = nb::object();
        connection.body_filled = 0;
        connection.counting = false;
        connection.counted = 0;
        connection.head = RequestHead{};
        return {received, body};
    }

    // One request of the connection, handled as the standard server handles
    // a connection's requests; its reply is held to be sent, and what the
    // connection does then is set. False when the connection is closed.
    bool dispatch(Connection &connection, bool whole) {
        double left = std::max(connection.started + limit("request_deadline") - clock(), 0.0);
        if (!whole) left = 0;
        bool oversized = is_oversized(connection);
        auto [received, body] = hand_over(connection, whole);
        try {
            if (!connection.handler.is_valid()) connection.handler = new_handler(connection);
            bool closes = run_exchange(connection.handler, received, body, left, connection.reply);
            connection.ended = false;
            if (!closes) {
                connection.then = Then::read_on;
                return true;
            }
        } catch (nb::python_error &error) {
            close_quietly(connection);
            if (!error.matches(PyExc_Exception)) throw;
            report_error(error, connection);
            return false;
        }
        connection.then = oversized ? Then::drain : Then::close;
        connection.draining = oversized;
        return true;
    }

    // The connection's request handler, set up as its constructor sets it up,
    // without handling a request yet.
    nb::object new_handler(const Connection &connection) {
        nb::object handler = kelvo::field(handler_class_, "__new__")(handler_class_);
        kelvo::set_field(handler, "request", connection.socket);
        kelvo::set_field(handler, "client_address", connection.address);
        kelvo::set_field(handler, "server", server_);
        kelvo::field(handler, "setup")();
        return handler;
    }

    // The server's handle_error, which prints the error being handled.
    void report_error(nb::python_error &error, const Connection &connection) {
        PyObject *type, *value, *traceback;
        PyErr_GetExcInfo(&type, &value, &traceback);
        PyErr_SetExcInfo(error.type().inc_ref().ptr(), error.value().inc_ref().ptr(),
                         error.traceback().inc_ref().ptr());
        try {
            kelvo::field(server_, "handle_error")(connection.socket, connection.address);
        } catch (nb::python_error &) {
            PyErr_SetExcInfo(type, value, traceback);
            throw;
        }
        PyErr_SetExcInfo(type, value, traceback);
    }

    // Ends the connection as the standard server ends one: the handler
    // finished, the socket shut down and closed; errors are passed over.
    void close_quietly(Connection &connection) {
        try {
            if (connection.handler.is_valid()) kelvo::field(connection.handler, "finish")();
        } catch (nb::python_error &) {
        }
        try {
            kelvo::field(server_, "shutdown_request")(connection.socket);
        } catch (nb::python_error &) {
        }
    }

    nb::handle server_;
    double poll_interval_;
    nb::object handler_class_;
    size_t most_in_flight_;
    int listener_ = -1;
    bool answers_continue_ = false;
    double dispatching_ = 0;
    size_t replies_held_ = 0;
    bool accepting_ = true;
    double refused_at_ = 0;
    size_t open_when_refused_ = 0;
    Connections open_;
    std::vector<char> piece_ = std::vector<char>(kReadPiece);
};

const char *const kShutdownRequest = "_BaseServer__shutdown_request";
const char *const kIsShutDown = "_BaseServer__is_shut_down";

}  // namespace

void serve_side_by_side(nb::handle server, double poll_interval) {
    kelvo::field(kelvo::field(server, kIsShutDown), "clear")();
    try {
        Loop loop(server, poll_interval);
        while (!kelvo::truthy(kelvo::field(server, kShutdownRequest))) {
            loop.turn();
            if (kelvo::truthy(kelvo::field(server, kShutdownRequest))) break;
            kelvo::field(server, "service_actions")();
        }
    } catch (...) {
        kelvo::set_field(server, kShutdownRequest, nb::bool_(false));
        kelvo::field(kelvo::field(server, kIsShutDown), "set")();
        throw;
    }
    kelvo::set_field(server, kShutdownRequest, nb::bool_(false));
    kelvo::field(kelvo::field(server, kIsShutDown), "set")();
}

}  // namespace tavdriver
