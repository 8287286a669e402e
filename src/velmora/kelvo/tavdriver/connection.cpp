// The HTTP side of a connection: the request handler, whose reader keeps the
// deadline of the request being read, which reads the request line and
// headers natively in the plain form, and which makes a reply's Date header
// once per second.
#include "tavdriver.h"

#include <cmath>
#include <ctime>

namespace tavdriver {

namespace {

// The server serves one connection at a time: a client that stalls in the
// middle of its request (a stopped process, a half-sent body) would hold
// every other client, and the orphan check, for ever. A connection on which
// nothing moves for this long is dropped.
const double kConnectionTimeoutSeconds = 10.0;
// A client that sends a byte now and then keeps each receive within that
// timeout: a request's line, headers and body must all have arrived this
// long after the server began to read it, or its connection is dropped.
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

}  // namespace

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

}  // namespace tavdriver
