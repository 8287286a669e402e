// The HTTP side of a connection: the request handler, whose reader and
// writer keep the deadline of the exchange (the request read, the reply
// written), which reads the request line and headers natively in the plain
// form, and which makes a reply's Date header once per second.
#include "serving/serving.h"

#include <cmath>
#include <ctime>

namespace tavdriver {

namespace {

// The server serves one connection at a time: a client that stalls in the
// middle of its request (a stopped process, a half-sent body) would hold
// every other client, and the orphan check, for ever. A connection on which
// nothing moves for this long is dropped.
const double kConnectionTimeoutSeconds = 10.0;
// A client that sends a byte now and then, or reads its reply a little at a
// time, keeps each receive and send within that timeout: reading the
// request and writing the reply may take this long in all, or the
// connection is dropped.
const double kRequestDeadlineSeconds = 10.0;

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

// --- The exchange's deadline ----------------------------------------------

// Reading a request and writing its reply may take the handler's
// `request_deadline` in all: the server serves one connection at a time,
// and a client that trickles its request, or never reads its reply, holds
// every other client meanwhile. The connection's reader keeps the time the
// exchange has left (in `_exchange_time_left`; none: no limit), and every
// receive and every send on the connection waits no longer than that and
// counts the time it took against it. The server's own work on the request
// counts for nothing. A receive or send may wait kDeadlineSlack past the
// standard handler's timeout of each one: that spares an exchange that goes
// at once the two changes of the socket's timeout that shortening one costs.
const char *const kTimeLeft = "_exchange_time_left";
const double kDeadlineSlack = 0.01;

double monotonic_seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

nb::handle handler_base(const char *name) {
    return nb::object(globals("SimpleXMLRPCRequestHandler").attr(name)).release();
}

// Runs `transfer` (one receive or send on `connection`) within the time
// that the exchange kept by `clock` has left, and takes its time off.
template <typename Transfer>
nb::object within_exchange(nb::handle clock, nb::handle connection, Transfer transfer) {
    nb::object kept = nb::getattr(clock, kelvo::interned(kTimeLeft), nb::none());
    if (kept.is_none()) return transfer();
    double left = nb::cast<double>(kept);
    if (left <= 0) {
        PyErr_SetString(PyExc_TimeoutError, "the exchange did not end within its deadline");
        throw nb::python_error();
    }
    double started = monotonic_seconds();
    nb::object timeout = kelvo::field(connection, "timeout");
    bool shortened = timeout.is_none() || nb::cast<double>(timeout) > left + kDeadlineSlack;
    nb::object set_timeout = kelvo::field(connection, "settimeout");
    if (shortened) set_timeout(left);
    // The socket's own timeout back, and the time taken off, however it ends.
    auto settle = [&] {
        if (shortened) set_timeout(timeout);
        kelvo::set_field(clock, kTimeLeft, nb::float_(left - (monotonic_seconds() - started)));
    };
    nb::object done;
    try {
        done = transfer();
    } catch (nb::python_error &) {
        settle();
        throw;
    }
    settle();
    return done;
}

// The clock of the connection's writer is its reader, which keeps the time
// left; the reader is its own (the class's none).
const char *const kClock = "_exchange_clock";

nb::object clock_of(nb::handle socket_io) {
    nb::object clock = kelvo::field(socket_io, kClock);
    return clock.is_none() ? nb::borrow(socket_io) : clock;
}

nb::handle socket_io_method(const char *name) {
    return nb::object(kelvo::import_attr("socket", "SocketIO").attr(name)).release();
}

nb::object receive_within_exchange(nb::handle self, nb::handle buffer) {
    static nb::handle receive = socket_io_method("readinto");
    return within_exchange(clock_of(self), kelvo::field(self, "_sock"),
                           [&] { return receive(self, buffer); });
}

nb::object send_within_exchange(nb::handle self, nb::handle data) {
    static nb::handle send = socket_io_method("write");
    return within_exchange(clock_of(self), kelvo::field(self, "_sock"),
                           [&] { return send(self, data); });
}

nb::object raw_of(nb::handle stream) { return nb::getattr(stream, kelvo::interned("raw"), stream); }

// StreamRequestHandler.setup, whose reader and writer of the connection are
// then made ones that keep the exchange's deadline.
void setup_connection(nb::handle self) {
    static nb::handle setup = handler_base("setup");
    setup(self);
    nb::object reader = raw_of(kelvo::field(self, "rfile"));
    nb::object writer = raw_of(kelvo::field(self, "wfile"));
    nb::handle socket_io = kelvo::import_attr("socket", "SocketIO");
    for (nb::handle stream : {reader, writer})
        if (stream.type().is(socket_io))
            kelvo::set_field(stream, "__class__", globals("RequestSocketIO"));
    if (!writer.is(reader)) kelvo::set_field(writer, kClock, reader);
}

// One exchange, read and answered within the handler's `request_deadline`.
void handle_one_request(nb::handle self) {
    static nb::handle handle_request = handler_base("handle_one_request");
    nb::object seconds = kelvo::field(self, "request_deadline");
    kelvo::set_field(raw_of(kelvo::field(self, "rfile")), kTimeLeft, seconds);
    handle_request(self);
}

// The request line and headers: read natively in the plain form, else by
// the standard handler.
nb::object parse_request(nb::handle self) {
    if (read_plain_request(self)) return nb::bool_(true);
    return globals("SimpleXMLRPCRequestHandler").attr("parse_request")(self);
}

// The body of the request, decoded as the standard handler decodes it; a
// call that came compressed is noted with the size sent, by which its
// cost is judged.
nb::object decode_request_content(nb::handle self, nb::handle data) {
    static nb::handle decode = handler_base("decode_request_content");
    nb::object decoded = decode(self, data);
    if (PyBytes_Check(decoded.ptr()) && !decoded.is(data))
        note_compressed_call(decoded, size_t(PyBytes_GET_SIZE(data.ptr())));
    return decoded;
}

}  // namespace

void define_server_classes(nb::module_ &m) {
    kelvo::ClassBuilder("RequestSocketIO", kModule, kelvo::import_attr("socket", "SocketIO"))
        .attr("__doc__", nb::str("The reader or writer of a connection, whose receives and "
                                 "sends end at the deadline of the exchange."))
        .attr(kClock, nb::none())
        .method("readinto", &receive_within_exchange, nb::arg("buffer"))
        .method("write", &send_within_exchange, nb::arg("data"))
        .build(m);
    kelvo::ClassBuilder("RequestHandler", kModule, nb::handle(m.attr("SimpleXMLRPCRequestHandler")))
        .attr("rpc_paths", nb::make_tuple("/RPC2"))
        .attr("timeout", nb::float_(kConnectionTimeoutSeconds))
        .attr("request_deadline", nb::float_(kRequestDeadlineSeconds))
        .method("setup", &setup_connection)
        .method("handle_one_request", &handle_one_request)
        .method("date_time_string", &date_time_string, nb::arg("timestamp").none() = nb::none())
        .method("parse_request", &parse_request)
        .method("decode_request_content", &decode_request_content, nb::arg("data"))
        .build(m);
}

}  // namespace tavdriver
