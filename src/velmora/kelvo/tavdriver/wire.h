// The wire's entry points: HTTP request line and headers, XML-RPC call and
// reply in native code.
#pragma once

#include "driver.h"

#include <string_view>

namespace tavdriver {

// The contents of a bytes object, viewed in place.
inline std::string_view bytes_view(nb::handle bytes) {
    return std::string_view(PyBytes_AS_STRING(bytes.ptr()), size_t(PyBytes_GET_SIZE(bytes.ptr())));
}

// Reads the request line and header block of the HTTP request that the
// request handler has started, as BaseHTTPRequestHandler.parse_request
// reads them, when they are in the plain form that clients send and already
// in its input buffer; false, having read nothing, otherwise.
bool read_plain_request(nb::handle handler);

// (params, method name) of an XML-RPC call, as xmlrpc.client.loads gives
// them, for a call in the form that clients write; null for any other text,
// which the standard decoder then reads. Member names, and member values
// that are short texts, are shared through `texts` when given.
class SharedTexts;
nb::object read_plain_call(nb::handle data, SharedTexts *texts);

// Why the standard decoder is not to read a call: its XML elements nest
// deeper than the levels given, or it holds a document type declaration
// (whose entities may expand to any depth); found by a scan that skips
// comments, character data sections, processing instructions and other
// declarations. A call in UTF-16 is scanned as its UTF-8.
enum class UnreadableCall { none, too_deep, document_type };
UnreadableCall unreadable_call(nb::handle data, size_t levels);

// The UTF-8 reply that carries `result`, as xmlrpc.client.dumps writes it in
// UTF-8, for the values that requests answer with (none, booleans, 32-bit
// integers, floats, texts, and lists, tuples and dicts of them, nested to any
// depth); null for any other value, which the standard marshaller then
// writes or refuses.
nb::object write_plain_reply(nb::handle result, bool allow_none);

}  // namespace tavdriver
