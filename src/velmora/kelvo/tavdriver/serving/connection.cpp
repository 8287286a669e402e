// The HTTP side of a connection: the request handler, whose reader and
// writer keep the deadline of the exchange (the request read, the reply
// written), whose reader hands out first the bytes that the server's loop
// read and whose writer holds the reply for the loop to send, which reads
// the request line and headers natively in the plain form, reads a call's
// body in one piece within the cap on a call, and makes a reply's Date
// header once per second.
#include "serving/serving.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

namespace tavdriver {

namespace {

// A client that stalls in the middle of its request (a stopped process, a
// half-sent body) would keep its connection open for ever, and a handler
// that reads its request itself (the standard server's own loop) holds every
// other client meanwhile. A connection on which nothing moves for this long
// is dropped.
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
// `request_deadline` in all: the server dispatches one request at a time,
// and a handler that reads its request or writes its reply itself holds
// every other client meanwhile. The server's loop hands the handler a
// request that it read whole, with the time that the exchange has left,
// and sends the reply that the handler wrote beside the other connections.
// The connection's reader keeps the time the exchange has left (in
// `_exchange_time_left`; none: no limit), and every receive and every send
// on the connection waits no longer than that and counts the time it took
// against it. The server's own work on the request
// counts for nothing. A receive or send may wait kDeadlineSlack past the
// standard handler's timeout of each one: that spares an exchange that goes
// at once the two changes of the socket's timeout that shortening one costs.
const char *const kTimeLeft = "_exchange_time_left";
const double kDeadlineSlack = 0.01;

nb::handle handler_base(const char *name) {
    return nb::object(globals("SimpleXMLRPCRequestHandler").attr(name)).release();
}

[[noreturn]] void raise_out_of_time() {
    PyErr_SetString(PyExc_TimeoutError, "the exchange did not end within its deadline");
    throw nb::python_error();
}

// Runs `transfer` (one receive or send on `connection`) within the time
// that the exchange kept by `clock` has left, and takes its time off.
template <typename Transfer>
nb::object within_exchange(nb::handle clock, nb::handle connection, Transfer transfer) {
    nb::object kept = nb::getattr(clock, kelvo::interned(kTimeLeft), nb::none());
    if (kept.is_none()) return transfer();
    double left = nb::cast<double>(kept);
    if (left <= 0) raise_out_of_time();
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

// The bytes of the request that the server's loop read before the handler
// took the connection (none: all taken): the reader hands them out before it
// receives more.
const char *const kReceived = "_received";
// The call's body when the server's loop read it whole (none otherwise); for
// a body sent up to the end of the stream, its size: the loop keeps no more.
const char *const kCallBody = "_call_body";

// Copies into `buffer` what it holds of the bytes received before; the
// number of bytes copied.
nb::object hand_out_received(nb::handle self, nb::handle received, nb::handle buffer) {
    Py_buffer into;
    if (PyObject_GetBuffer(buffer.ptr(), &into, PyBUF_WRITABLE) < 0) throw nb::python_error();
    std::string_view bytes = bytes_view(received);
    size_t copied = std::min(bytes.size(), size_t(into.len));
    std::copy_n(bytes.data(), copied, static_cast<char *>(into.buf));
    PyBuffer_Release(&into);
    nb::object rest = nb::none();
    if (copied < bytes.size()) rest = nb::bytes(bytes.data() + copied, bytes.size() - copied);
    kelvo::set_field(self, kReceived, rest);
    return nb::int_(copied);
}

nb::object receive_within_exchange(nb::handle self, nb::handle buffer) {
    static nb::handle receive = socket_io_method("readinto");
    if (nb::object received = kelvo::field(self, kReceived); !received.is_none())
        return hand_out_received(self, received, buffer);
    return within_exchange(clock_of(self), kelvo::field(self, "_sock"),
                           [&] { return receive(self, buffer); });
}

// The exchange that the server's loop runs in this thread: the writer of the
// connection (which the loop holds meanwhile), and where the reply bytes
// that it is given go.
struct LoopExchange {
    PyObject *writer = nullptr;
    HeldReply *reply = nullptr;
};
thread_local LoopExchange loop_exchange;

// Holds a copy of `data` for the server's loop; its size, as a send that
// took it all. Past the exchange's deadline it fails as a send would.
nb::object hold_for_loop(nb::handle self, nb::handle data) {
    nb::object left = nb::getattr(clock_of(self), kelvo::interned(kTimeLeft), nb::none());
    if (!left.is_none() && nb::cast<double>(left) <= 0) raise_out_of_time();
    nb::object bytes = checked(PyBytes_FromObject(data.ptr()));
    size_t size = size_t(PyBytes_GET_SIZE(bytes.ptr()));
    if (size) {
        loop_exchange.reply->pieces.push_back(std::move(bytes));
        loop_exchange.reply->bytes += size;
    }
    return nb::int_(size);
}

// A send on the connection: within an exchange of the server's loop the
// bytes are held for the loop, which sends them beside the other
// connections; else sent within the exchange's deadline.
nb::object send_within_exchange(nb::handle self, nb::handle data) {
    static nb::handle send = socket_io_method("write");
    if (self.ptr() == loop_exchange.writer) return hold_for_loop(self, data);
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

// One exchange of the handler, with `seconds` left (none: no limit).
void exchange_within(nb::handle self, nb::handle seconds) {
    static nb::handle handle_request = handler_base("handle_one_request");
    kelvo::set_field(raw_of(kelvo::field(self, "rfile")), kTimeLeft, seconds);
    handle_request(self);
}

// One exchange, read and answered within the handler's `request_deadline`.
void handle_one_request(nb::handle self) {
    exchange_within(self, kelvo::field(self, "request_deadline"));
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

// --- The call's body ---------------------------------------------------------

// The call's body, read as the standard handler reads it (the declared
// number of bytes, or up to the end of the stream for -1), or taken whole
// from the server's loop; null when it is larger than a call may be: a
// declared length beyond that is refused before any byte of the body is
// read, a body read up to the end of the stream once it passes it.
nb::object call_body(nb::handle self) {
    nb::object length_text = kelvo::field(self, "headers").attr("get")("content-length");
    nb::object declared = checked(PyNumber_Long(length_text.ptr()));
    nb::object rfile = kelvo::field(self, "rfile"), reader = raw_of(rfile);
    nb::object body = nb::getattr(reader, kCallBody, nb::none());
    if (!body.is_none()) kelvo::set_field(reader, kCallBody, nb::none());
    int overflow = 0;
    long long length = PyLong_AsLongLongAndOverflow(declared.ptr(), &overflow);
    if (overflow > 0 || (length > 0 && size_t(length) > kLargestCall)) return nb::object();
    // Any other negative length fails as the standard read fails on it.
    if (overflow < 0 || length < -1) return kelvo::field(rfile, "read")(declared);
    if (body.is_none())
        body = kelvo::field(rfile, "read")(length < 0 ? kLargestCall + 1 : size_t(length));
    size_t size = PyLong_Check(body.ptr()) ? nb::cast<size_t>(body) : nb::len(body);
    if (size > kLargestCall) return nb::object();
    if (PyLong_Check(body.ptr())) body = nb::bytes("", 0);  // what the handler reads when none came
    // For -1 the standard handler then asks for -1 - size bytes, which fails
    // unless nothing came: that answer stays.
    if (length < 0 && size) kelvo::field(rfile, "read")(-1 - static_cast<long long>(size));
    return body;
}

// The standard handler's answer to an error of the server's: error 500,
// with the error in headers when the server is asked to send them.
void internal_error_reply(nb::handle self, nb::python_error &error) {
    kelvo::field(self, "send_response")(500);
    nb::object server = kelvo::field(self, "server");
    if (kelvo::truthy(nb::getattr(server, "_send_traceback_header", nb::bool_(false)))) {
        kelvo::field(self, "send_header")("X-exception", nb::str(error.value()));
        nb::object lines = kelvo::import_attr("traceback", "format_exception")(
            error.type(), error.value(), error.traceback());
        nb::object trace = nb::str("").attr("join")(lines);
        kelvo::field(self, "send_header")(
            "X-traceback", trace.attr("encode")("ASCII", "backslashreplace").attr("decode")("ASCII"));
    }
    kelvo::field(self, "send_header")("Content-length", "0");
    kelvo::field(self, "end_headers")();
}

// The reply in the body of a 200 answer, compressed as the standard handler
// compresses it for a client that accepts gzip.
void send_reply(nb::handle self, nb::object response) {
    kelvo::field(self, "send_response")(200);
    kelvo::field(self, "send_header")("Content-type", "text/xml");
    nb::object threshold = kelvo::field(self, "encode_threshold");
    if (!threshold.is_none() &&
        kelvo::truthy(checked(PyObject_RichCompare(nb::int_(nb::len(response)).ptr(),
                                                   threshold.ptr(), Py_GT))) &&
        kelvo::truthy(kelvo::field(self, "accept_encodings")().attr("get")("gzip", 0))) {
        try {
            response = kelvo::import_attr("xmlrpc.server", "gzip_encode")(response);
            kelvo::field(self, "send_header")("Content-Encoding", "gzip");
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_NotImplementedError)) throw;
        }
    }
    kelvo::field(self, "send_header")("Content-length", nb::str(nb::int_(nb::len(response))));
    kelvo::field(self, "end_headers")();
    kelvo::field(self, "wfile").attr("write")(response);
}

// The standard handler's do_POST, but for the call's body: read in one
// piece, and refused with a fault when larger than a call may be (the
// connection then closes, the rest of the body unread).
void do_post(nb::handle self) {
    if (!kelvo::truthy(kelvo::field(self, "is_rpc_path_valid")())) {
        kelvo::field(self, "report_404")();
        return;
    }
    nb::object server = kelvo::field(self, "server"), response;
    try {
        nb::object data = call_body(self);
        if (!data.is_valid()) {
            kelvo::set_field(self, "close_connection", nb::bool_(true));
            response = oversized_call_reply(server);
        } else {
            data = kelvo::field(self, "decode_request_content")(data);
            if (data.is_none()) return;  // the handler has answered
            response = kelvo::field(server, "_marshaled_dispatch")(
                data, nb::getattr(self, "_dispatch", nb::none()), kelvo::field(self, "path"));
        }
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        internal_error_reply(self, error);
        return;
    }
    send_reply(self, response);
}

// Runs `step` with what the handler's writer is given held in `reply`.
template <typename Step>
void holding_reply(nb::handle handler, HeldReply &reply, Step step) {
    nb::object writer = raw_of(kelvo::field(handler, "wfile"));
    LoopExchange outer = std::exchange(loop_exchange, {writer.ptr(), &reply});
    try {
        step();
    } catch (...) {
        loop_exchange = outer;
        throw;
    }
    loop_exchange = outer;
}

}  // namespace

bool run_exchange(nb::handle handler, nb::handle received, nb::handle body, double seconds,
                  HeldReply &reply) {
    nb::object reader = raw_of(kelvo::field(handler, "rfile"));
    kelvo::set_field(reader, kReceived, received);
    kelvo::set_field(reader, kCallBody, body);
    bool closes = false;
    holding_reply(handler, reply, [&] {
        exchange_within(handler, nb::float_(seconds));
        closes = kelvo::truthy(kelvo::field(handler, "close_connection"));
        if (!closes) return;
        // What the handler's writer still buffers is flushed; past the
        // deadline that fails as the exchange did, which the handler has
        // reported already.
        try {
            kelvo::field(handler, "finish")();
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_TimeoutError)) throw;
        }
    });
    return closes;
}

void define_server_classes(nb::module_ &m) {
    kelvo::ClassBuilder("RequestSocketIO", kModule, kelvo::import_attr("socket", "SocketIO"))
        .attr("__doc__", nb::str("The reader or writer of a connection, whose receives and "
                                 "sends end at the deadline of the exchange."))
        .attr(kClock, nb::none())
        .attr(kReceived, nb::none())
        .attr(kCallBody, nb::none())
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
        .method("do_POST", &do_post)
        .method("decode_request_content", &decode_request_content, nb::arg("data"))
        .build(m);
}

}  // namespace tavdriver
