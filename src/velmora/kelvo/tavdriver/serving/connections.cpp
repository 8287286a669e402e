// The server's loop: the requests of every open connection are read side by
// side, each one dispatched once it is whole, one request at a time, so that
// a connection on which nothing arrives holds no other client.
#include "serving/serving.h"

#include <poll.h>
#include <sys/socket.h>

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
// What the requests being read may hold in all before the loop reads on only
// those that hold little: each connection holds a request of up to a call's
// size, and many of them must not hold many times that.
const size_t kMostHeld = 4 * kLargestCall;
const size_t kFreelyHeld = size_t(1) << 20;

// --- An open connection ------------------------------------------------------

// A connection that the loop reads: the bytes of its request as they come,
// and the body of the call once the head has declared its length, read into
// the bytes object that the handler will be given. Its clock counts only the
// time that the server spends serving connections, not on requests.
struct Connection {
    nb::object socket, address, handler;
    int fd = -1;
    std::string received;  // the head, and what follows it until a body is set up
    std::string following;  // what came after the declared body: the next request's
    RequestHead head;
    nb::object body;  // the declared body, filled as it comes
    size_t body_filled = 0;
    bool ended = false;  // the peer sent its last byte
    // Refused as larger than a call may be: what the client still sends is
    // read and dropped, so that it gets to read the fault.
    bool draining = false;
    double started = 0, last_moved = 0;
};

using ConnectionPtr = std::unique_ptr<Connection>;

class Loop {
public:
    Loop(nb::handle server, double poll_interval)
        : server_(server), poll_interval_(poll_interval),
          handler_class_(kelvo::field(server, "RequestHandlerClass")) {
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

    // One turn: waits for bytes or a connection, reads what came, and
    // dispatches the requests made whole or out of time.
    void turn() {
        size_t held = 0;
        for (const ConnectionPtr &connection : open_) held += held_by(*connection);
        std::vector<Connection *> reading;
        for (ConnectionPtr &connection : open_)
            if (held < kMostHeld || held_by(*connection) < kFreelyHeld)
                reading.push_back(connection.get());
        std::vector<pollfd> watched = wait(reading);
        for (size_t i = 0; i < reading.size(); ++i)
            if (watched[i + 1].revents) read_from(*reading[i]);
        if (watched[0].revents & POLLIN) accept_one();
        dispatch_ready();
    }

private:
    static size_t held_by(const Connection &connection) {
        return connection.received.size() + connection.body_filled + connection.following.size();
    }

    // The clock of the connections: the time spent waiting and reading, not
    // dispatching.
    double clock() const { return monotonic_seconds() - dispatching_; }

    double limit(const char *name) const {
        nb::object seconds = kelvo::field(handler_class_, name);
        return seconds.is_none() ? INFINITY : nb::cast<double>(seconds);
    }

    // When the connection's request runs out of time: its request deadline
    // from its start, or the timeout of a receive since bytes last came.
    double expiry(const Connection &connection) const {
        return std::min(connection.started + limit("request_deadline"),
                        connection.last_moved + limit("timeout"));
    }

    // Waits for bytes on any of the connections, or a new one, at most until
    // the poll interval ends or a connection's time is out.
    std::vector<pollfd> wait(const std::vector<Connection *> &reading) {
        std::vector<pollfd> watched{{listener_, POLLIN, 0}};
        double seconds = poll_interval_, now = clock();
        for (const Connection *connection : reading) {
            watched.push_back({connection->fd, POLLIN, 0});
            seconds = std::min(seconds, expiry(*connection) - now);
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
        if (ready < 0 && PyErr_CheckSignals() < 0) throw nb::python_error();
        return watched;
    }

    // A new connection, as the standard server takes one, read from now on.
    void accept_one() {
        nb::object request, address;
        try {
            nb::object accepted = kelvo::field(server_, "get_request")();
            request = accepted[0];
            address = accepted[1];
        } catch (nb::python_error &error) {
            if (error.matches(PyExc_OSError)) return;
            throw;
        }
        if (!kelvo::truthy(kelvo::field(server_, "verify_request")(request, address))) {
            kelvo::field(server_, "shutdown_request")(request);
            return;
        }
        auto connection = std::make_unique<Connection>();
        connection->socket = request;
        connection->address = address;
        connection->fd = nb::cast<int>(kelvo::field(request, "fileno")());
        connection->started = connection->last_moved = clock();
        // A client sends its request right after it connects: it is often
        // there already.
        read_from(*connection);
        open_.push_back(std::move(connection));
    }

    // Where the next bytes of the connection go: the rest of the body's
    // bytes object, else the received bytes.
    void read_from(Connection &connection) {
        if (connection.draining) return drain(connection);
        for (size_t read = 0; read < kReadPerTurn && !is_whole(connection);) {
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
        return connection.received.size() - head.end > kLargestCall;
    }

    // Once the head is whole, its declared body is read into a bytes object
    // of its size (none when larger than a call may be: refused unread).
    void take_head(Connection &connection) {
        connection.head = read_request_head(connection.received, answers_continue_);
        const RequestHead &head = connection.head;
        if (!head.end || head.at_end_only || !head.length || *head.length < 0 ||
            size_t(*head.length) > kLargestCall)
            return;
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

    // Dispatches, one at a time, the requests that are whole and those whose
    // time is out, which the handler reads from what came and then finds the
    // deadline passed, as it would reading them itself.
    void dispatch_ready() {
        for (auto at = open_.begin(); at != open_.end();) {
            Connection &connection = **at;
            if (connection.draining) {
                at = connection.ended || clock() >= expiry(connection) ? close_drained(at) : ++at;
                continue;
            }
            bool whole = is_whole(connection);
            if (!whole && clock() < expiry(connection)) {
                ++at;
                continue;
            }
            ConnectionPtr taken = std::move(*at);
            at = open_.erase(at);
            double started = monotonic_seconds();
            bool kept = dispatch(*taken, whole);
            dispatching_ += monotonic_seconds() - started;
            if (kept) open_.push_back(std::move(taken));
        }
    }

    std::list<ConnectionPtr>::iterator close_drained(std::list<ConnectionPtr>::iterator at) {
        try {
            kelvo::field(server_, "close_request")((*at)->socket);
        } catch (nb::python_error &) {
        }
        return open_.erase(at);
    }

    // The handler's bytes: what came, and the declared body when whole.
    static std::pair<nb::object, nb::object> hand_over(Connection &connection, bool whole) {
        nb::object body = nb::none();
        if (connection.body.is_valid() && whole &&
            connection.body_filled == size_t(PyBytes_GET_SIZE(connection.body.ptr()))) {
            body = connection.body;
        } else if (connection.body.is_valid()) {
            connection.received.append(PyBytes_AS_STRING(connection.body.ptr()),
                                       connection.body_filled);
        }
        nb::object received = nb::bytes(connection.received.data(), connection.received.size());
        connection.received = std::move(connection.following);
        connection.following.clear();
        connection.body = nb::object();
        connection.body_filled = 0;
        connection.head = RequestHead{};
        return {received, body};
    }

    // One request of the connection, handled as the standard server handles
    // a connection's requests; whether the connection stays open for another.
    bool dispatch(Connection &connection, bool whole) {
        double left = std::max(connection.started + limit("request_deadline") - clock(), 0.0);
        if (!whole) left = 0;
        bool oversized = is_oversized(connection);
        auto [received, body] = hand_over(connection, whole);
        try {
            if (!connection.handler.is_valid()) connection.handler = new_handler(connection);
            run_exchange(connection.handler, received, body, left);
            if (!kelvo::truthy(kelvo::field(connection.handler, "close_connection"))) {
                connection.started = connection.last_moved = clock();
                connection.ended = false;
                if (!connection.received.empty()) take_head(connection);
                return true;
            }
            kelvo::field(connection.handler, "finish")();
            if (oversized) return start_draining(connection);
        } catch (nb::python_error &error) {
            close_quietly(connection);
            if (!error.matches(PyExc_Exception)) throw;
            report_error(error, connection);
            return false;
        }
        kelvo::field(server_, "shutdown_request")(connection.socket);
        return false;
    }

    // The fault is sent: the connection is shut down for writing, and read
    // on until the client has sent its last byte or the deadline passes.
    bool start_draining(Connection &connection) {
        if (shutdown(connection.fd, SHUT_WR) < 0) {
            kelvo::field(server_, "shutdown_request")(connection.socket);
            return false;
        }
        connection.draining = true;
        connection.ended = false;
        connection.started = connection.last_moved = clock();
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
    int listener_ = -1;
    bool answers_continue_ = false;
    double dispatching_ = 0;
    std::list<ConnectionPtr> open_;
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
