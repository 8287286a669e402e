// The wire's entry points (HTTP request line and headers, XML-RPC call and
// reply in native code) and the job's table of shared texts.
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

// The texts of a job's requests, each kept once while anything else holds
// it: a text equal to one kept is replaced by the kept one, so that a job
// whose elements keep the same names, paths and results holds each once.
// Unlike the interpreter's table of interned texts, which on some versions
// keeps every text for good, this one drops a text once nothing but the
// table holds it, and goes with its job.
class SharedTexts {
public:
    // The kept text equal to `text`, which is kept from now on if none is.
    nb::object share(nb::handle text);

private:
    // Drops the texts that nothing else holds; the next pass comes once the
    // table has doubled, so that each pass costs at most what the texts
    // added since the last one cost.
    void prune();

    nb::dict kept_;
    Py_ssize_t prune_at_ = kFirstPrune;
    static constexpr Py_ssize_t kFirstPrune = 4096;
};

// A new table of shared texts, owned by the returned object (a capsule).
nb::object new_shared_texts();

// The table of shared texts of the driver `driver` (`_shared_texts`), or
// null when it has none.
SharedTexts *shared_texts(nb::handle driver);

// (params, method name) of an XML-RPC call, as xmlrpc.client.loads gives
// them, for a call in the form that clients write; null for any other text,
// which the standard decoder then reads. Member names, and member values
// that are short texts, are shared through `texts` when given.
nb::object read_plain_call(nb::handle data, SharedTexts *texts);

// Whether the XML elements of a call nest deeper than `levels`, found by a
// scan that skips comments, character data sections, processing
// instructions and declarations; a call in UTF-16 is scanned as its UTF-8.
bool nested_deeper_than(nb::handle data, size_t levels);

// The UTF-8 reply that carries `result`, as xmlrpc.client.dumps writes it in
// UTF-8, for the values that requests answer with (none, booleans, 32-bit
// integers, floats, texts, and lists, tuples and dicts of them, nested to any
// depth); null for any other value, which the standard marshaller then
// writes or refuses.
nb::object write_plain_reply(nb::handle result, bool allow_none);

}  // namespace tavdriver
