// The wire's entry points: HTTP request line and headers, XML-RPC call and
// reply in native code.
#pragma once

#include "driver.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tavdriver {

// The contents of a bytes object, viewed in place.
inline std::string_view bytes_view(nb::handle bytes) {
    return std::string_view(PyBytes_AS_STRING(bytes.ptr()), size_t(PyBytes_GET_SIZE(bytes.ptr())));
}

// XML's white space, between tags and in a declaration.
inline bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether `text` is `lower` in ASCII letters of either case, as the XML
// parser compares the names of encodings.
inline bool same_ascii_text(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if ((text[i] >= 'A' && text[i] <= 'Z' ? text[i] + ('a' - 'A') : text[i]) != lower[i])
            return false;
    return true;
}

// Reads the request line and header block of the HTTP request that the
// request handler has started, as BaseHTTPRequestHandler.parse_request
// reads them, when they are in the plain form that clients send and already
// in its input buffer; false, having read nothing, otherwise.
bool read_plain_request(nb::handle handler);

// The longest line of a request head that the standard handler reads.
inline constexpr size_t kLongestHeadLine = 65536;

// A request head as the server's loop reads it from the bytes that have come
// on a connection: where it ends (0: not yet), the body length it declares
// (a plain number of bytes, or -1: up to the end of the stream), and whether
// the request handler is to take the connection at the head's end whatever
// follows (a head in another form, or one that the handler refuses).
struct RequestHead {
    size_t end = 0;
    std::optional<long long> length;
    bool at_end_only = false;
};

// The head at the start of `bytes`, read line by line as the standard
// handler reads it. `answers_continue`: the handler answers `Expect:
// 100-continue` (its protocol is HTTP/1.1), and then reads the body itself.
// A head that the handler of class `handler_class` answers before it reads
// a body (a request line that it refuses, a command that it has no method
// for, a path that it does not serve) is taken at its end, or at the end of
// the request line when the handler reads no header.
RequestHead read_request_head(std::string_view bytes, bool answers_continue,
                              nb::handle handler_class);

// (params, method name) of an XML-RPC call, as xmlrpc.client.loads gives
// them (with `builtin_types` as its use_builtin_types), for a call in the
// forms that clients write; null for any other text, which the standard
// decoder then reads. Member names, and member values that are short texts,
// are shared through `texts` when it holds a table; the reader holds the
// table's owner while it reads.
struct HeldSharedTexts;
nb::object read_plain_call(nb::handle data, const HeldSharedTexts &texts, bool builtin_types);

// The tags of the standard decoder's table (xmlrpc.client.Unmarshaller),
// by which it converts what an element holds at its closing tag.
const std::set<std::string, std::less<>> &dispatched_tags();

// The most that the standard decoder is handed: how deep the XML elements of
// a call may nest; the longest tag, comment, processing instruction or
// declaration it may hold; how much its joins of text at closing tags may
// cost, per cost of reading the call and beyond that; and, for a call sent
// compressed, how much its work may cost per byte sent and beyond that.
// Costs are counted in the cost of reading a byte of plain text.
struct DecoderLimits {
    size_t levels;
    size_t token_bytes;
    size_t joined_per_read;
    size_t joined_free;
    size_t work_per_sent_byte;
    size_t work_free;
};

// A call as the XML parser reads it: its size; where the scanned text starts
// in it; whether the parser converts its text from another encoding than
// UTF-8; and the size in which it was sent compressed (0: not compressed).
struct CallForm {
    size_t bytes = 0;
    size_t offset = 0;
    bool converted = false;
    size_t sent_compressed = 0;
};

// Why the standard decoder is not to read a call: it holds a zero byte
// outside UTF-16 (or UTF-32) text; or its XML elements nest deeper than the
// limits allow, or it holds a longer token; or it holds a document type
// declaration (whose entities may expand to any depth); or a struct whose
// keys the decoder would take from other elements than <name>; or the
// decoder's joins at closing tags, or (for a call sent compressed) its
// whole work, would cost more than the limits allow. The call is scanned
// in the encoding that the XML parser reads it in, found from its first
// bytes and declaration as the parser finds it.
enum class UnreadableCall {
    none,
    zero_byte,
    too_deep,
    long_token,
    document_type,
    struct_key,
    much_joined,
    much_for_sent
};
UnreadableCall unreadable_call(nb::handle data, const DecoderLimits &limits,
                               size_t sent_compressed);

// The UTF-8 reply that carries `result`, as xmlrpc.client.dumps writes it in
// UTF-8, for the values that requests answer with (none, booleans, 32-bit
// integers, floats, texts, and lists, tuples and dicts of them, nested to any
// depth); null for any other value, which the standard marshaller then
// writes or refuses.
nb::object write_plain_reply(nb::handle result, bool allow_none);

}  // namespace tavdriver
