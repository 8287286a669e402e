// The reply path of the server: a call that the wire code reads is
// dispatched and answered with its result or its fault in reply bytes, as
// the standard dispatcher answers; a call in another form goes to the
// standard dispatcher, or is refused unread when the standard decoder would
// take far longer over it than over a flat call of its size; every reply
// leaves with the control characters that XML forbids replaced.
#include "serving/serving.h"
#include "wire/shared_texts.h"

#include "kelvo/xmlchars.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

namespace tavdriver {

namespace {

// A reply as the standard dispatcher writes it: dumps(...) encoded in the
// server's encoding. The server's switches are read once the request has
// run, as the standard dispatcher reads them: a request may change them.
nb::object encoded_reply(nb::handle self, nb::handle values, bool is_response) {
    static nb::handle dumps = kelvo::import_attr("xmlrpc.client", "dumps").release();
    nb::object encoding = kelvo::field(self, "encoding");
    nb::dict options;
    if (is_response) options["methodresponse"] = 1;
    options["allow_none"] = kelvo::field(self, "allow_none");
    options["encoding"] = encoding;
    return kelvo::field(dumps(values, **options), "encode")(encoding, "xmlcharrefreplace");
}

nb::object fault_reply(nb::handle self, nb::handle fault) {
    return encoded_reply(self, fault, false);
}

// The reply carrying a result; one of the plain kinds in UTF-8 is written
// natively.
nb::object result_reply(nb::handle self, nb::handle result) {
    bool allow_none = kelvo::truthy(kelvo::field(self, "allow_none"));
    if (kelvo::interned("utf-8").equal(kelvo::field(self, "encoding")))
        if (nb::object reply = write_plain_reply(result, allow_none); reply.is_valid())
            return reply;
    return encoded_reply(self, nb::make_tuple(result), true);
}

// The reply to a call that read_plain_call read, made as the standard
// dispatcher makes it once it has decoded the call: the dispatched result,
// or a fault (the one raised, else the generic fault of the error).
nb::object answer(nb::handle self, nb::handle params, nb::handle method,
                  nb::handle dispatch_method) {
    try {
        nb::object result = dispatch_method.is_none()
                                ? kelvo::field(self, "_dispatch")(method, params)
                                : nb::borrow(dispatch_method)(method, params);
        return result_reply(self, result);
    } catch (nb::python_error &error) {
        return fault_reply(self, error.matches(fault_class())
                                     ? nb::borrow(error.value())
                                     : generic_fault(error.type(), error.value()));
    }
}

// What the standard decoder is handed at most: a call in another form than
// the plain one (which is read natively at any depth) is refused unread
// beyond these limits. At each closing tag the decoder joins the text
// gathered since the last opening tag, which costs nothing for text that
// the XML parser handed over in one piece, and grows with the text times
// the closing tags after it otherwise: a call's joins may cost twice its
// reading, and what reading 16 MiB costs beyond that, which lets a small
// call nest 3,000 levels with line ends between its tags and a large one
// hold a log text in a dozen structs. A compressed call may cost what
// reading 1 KiB for each byte sent costs, and what reading 256 MiB costs
// beyond that: the 20 MiB that a call may decode to, of ordinary text in
// short lines, then cost it less than half. The XML parser is fed a call
// in pieces of 1 MiB, and the parser of CPython 3.11 and 3.12 (expat 2.5)
// reads a tag, comment or instruction that spans pieces again from its
// start at each piece. No XML-RPC client sends a call near these limits,
// nor a document type declaration, whose entities would hide its nesting
// until the decoder expands them.
const DecoderLimits kStandardDecoderLimits{.levels = 3000,
                                           .token_bytes = size_t(1) << 20,
                                           .joined_per_read = 2,
                                           .joined_free = size_t(16) << 20,
                                           .work_per_sent_byte = 1024,
                                           .work_free = size_t(256) << 20};

const char *const kOnlyPlainForm =
    ", which only its plain form (as XML-RPC clients write it, in UTF-8) may do";

// A refusal for a limit that only the call's plain form may pass: `format`
// takes the limit's figures, then the words that say so.
template <typename... Figures>
nb::str beyond_plain_form(const char *format, Figures... figures) {
    return percent_format(format, nb::make_tuple(figures..., kOnlyPlainForm));
}

// Why the call is refused, with the limit that it passes.
nb::str refusal(UnreadableCall why, const DecoderLimits &limits) {
    switch (why) {
        case UnreadableCall::zero_byte:
            return nb::str("the call holds a zero byte outside UTF-16 or UTF-32 text, where it is "
                           "a character that XML forbids");
        case UnreadableCall::too_deep:
            return beyond_plain_form("the call's XML elements nest deeper than %d levels%s",
                                     limits.levels);
        case UnreadableCall::much_joined:
            return beyond_plain_form(
                "the call's closing tags would have the standard decoder join text that the XML "
                "parser hands over in pieces again and again, at more than %d times the cost of "
                "reading the call%s",
                limits.joined_per_read);
        case UnreadableCall::much_for_sent:
            return beyond_plain_form(
                "the call was sent compressed, and the standard decoder's work on its XML "
                "elements and pieces of text would cost more than reading %d bytes for each byte "
                "sent, and %d MiB beyond that%s",
                limits.work_per_sent_byte, limits.work_free >> 20);
        case UnreadableCall::struct_key:
            return nb::str("the call holds a struct whose keys the standard decoder would take "
                           "from other elements than <name>, which XML-RPC clients always write");
        case UnreadableCall::long_token:
            return percent_format("the call holds a tag, comment, processing instruction or "
                                  "declaration longer than %d MiB, which XML-RPC calls do not hold",
                                  nb::make_tuple(limits.token_bytes >> 20));
        case UnreadableCall::document_type:
        default:
            return nb::str("the call holds a document type declaration, which XML-RPC calls do "
                           "not hold");
    }
}

nb::object refuse_call(nb::handle self, UnreadableCall why) {
    nb::str text = refusal(why, kStandardDecoderLimits);
    return fault_reply(self, generic_fault(nb::handle((PyObject *)PyExc_ValueError), text));
}

// The call that the request handler of this thread decoded last from a
// compressed body, with the size of that body, until the reply path takes
// it: the server serves a request in the thread that read it.
struct CompressedCall {
    PyObject *call = nullptr;
    size_t sent = 0;
};
thread_local CompressedCall compressed_call;

// The size in which `data` was sent compressed (0: not compressed); the
// note is taken either way.
size_t take_compressed_size(nb::handle data) {
    CompressedCall noted = std::exchange(compressed_call, CompressedCall{});
    nb::object call = nb::steal(noted.call);
    return call.is_valid() && call.is(data) ? noted.sent : 0;
}

// Control characters that XML 1.0 forbids, read from bytes or text.
bool is_forbidden(char32_t c) { return kelvo::xml_forbidden_control(c); }
bool is_forbidden_byte(unsigned char c) { return is_forbidden(c); }

// A UTF-8 reply with every forbidden character replaced by U+FFFD. In
// UTF-8 these characters are single bytes that no other character's bytes
// contain, so the bytes are scanned as they are.
nb::object clean_utf8(nb::handle reply) {
    std::string_view bytes = bytes_view(reply);
    if (std::none_of(bytes.begin(), bytes.end(), is_forbidden_byte)) return nb::borrow(reply);
    std::string clean;
    clean.reserve(bytes.size() + 16);
    for (unsigned char c : bytes) {
        if (is_forbidden_byte(c))
            clean += "\xEF\xBF\xBD";
        else
            clean += char(c);
    }
    return nb::bytes(clean.data(), clean.size());
}

// A reply in another encoding, cleaned as its text: in UTF-16 a forbidden
// character's byte is part of every ASCII character, and in an encoding
// without U+FFFD the replacement is written as a character reference.
nb::object clean_encoded(nb::handle reply, nb::handle encoding) {
    nb::object text = reply.attr("decode")(encoding);
    int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    bool clean = true;
    for (Py_ssize_t i = 0, size = PyUnicode_GET_LENGTH(text.ptr()); clean && i < size; ++i)
        clean = !is_forbidden(PyUnicode_READ(kind, data, i));
    if (clean) return nb::borrow(reply);
    static nb::handle replacements = [] {
        nb::dict table;
        for (Py_UCS4 c = 0; c < 0x20; ++c)
            if (is_forbidden(c)) table[nb::int_(c)] = nb::int_(0xFFFD);
        return table.release();
    }();
    return text.attr("translate")(replacements).attr("encode")(encoding, "xmlcharrefreplace");
}

// The size in which the call came over the wire, noted for the log records
// of its request while it is served (the decorators' `call_sent_bytes`,
// which bounds its arguments record), and taken back however it ends.
class SentSizeNote {
public:
    explicit SentSizeNote(size_t sent)
        : token_(checked(PyContextVar_Set(variable().ptr(), nb::int_(sent).ptr()))) {}
    ~SentSizeNote() {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        if (PyContextVar_Reset(variable().ptr(), token_.ptr()) < 0)
            PyErr_WriteUnraisable(variable().ptr());
        PyErr_Restore(type, value, traceback);
    }
    SentSizeNote(const SentSizeNote &) = delete;
    SentSizeNote &operator=(const SentSizeNote &) = delete;

private:
    static nb::handle variable() {
        static nb::handle noted =
            kelvo::import_attr("velmora.kelvo.toplevel.decorators", "call_sent_bytes").release();
        return noted;
    }
    nb::object token_;
};

// The reply to the call `data`: read natively, refused unread, or left to
// the standard dispatcher.
nb::object reply_to(nb::handle self, nb::handle data, nb::handle dispatch_method, nb::handle path,
                    size_t sent_compressed) {
    nb::object call =
        read_plain_call(data, shared_texts(kelvo::field(self, "instance")),
                        kelvo::truthy(kelvo::field(self, "use_builtin_types")));
    if (call.is_valid()) return answer(self, call[0], call[1], dispatch_method);
    UnreadableCall unreadable = unreadable_call(data, kStandardDecoderLimits, sent_compressed);
    if (unreadable != UnreadableCall::none) return refuse_call(self, unreadable);
    return globals("SimpleXMLRPCServer")
        .attr("_marshaled_dispatch")(self, data, dispatch_method, path);
}

}  // namespace

nb::handle fault_class() {
    static nb::handle fault = kelvo::import_attr("xmlrpc.client", "Fault").release();
    return fault;
}

nb::object generic_fault(nb::handle type, nb::handle value) {
    return fault_class()(1, percent_format("%s:%s", nb::make_tuple(type, value)));
}

nb::object oversized_call_reply(nb::handle server) {
    nb::str text = percent_format("the call's body is larger than %d MiB, the most that a call may hold",
                                  nb::make_tuple(kLargestCall >> 20));
    return fault_reply(server, generic_fault(nb::handle((PyObject *)PyExc_ValueError), text));
}

void note_compressed_call(nb::handle call, size_t sent) {
    CompressedCall earlier = std::exchange(compressed_call, {call.inc_ref().ptr(), sent});
    Py_XDECREF(earlier.call);
}

// The reply to one request, with every control character that XML 1.0
// forbids replaced by U+FFFD, as the reports replace it. Request texts pass
// the XML parser, so such a character reaches a reply only through the text
// form of a base64 value (its bytes read as Latin-1) in a fault message;
// unreplaced, it makes the reply unreadable for the client.
nb::object marshaled_dispatch(nb::handle self, nb::handle data, nb::handle dispatch_method,
                              nb::handle path) {
    size_t sent_compressed = take_compressed_size(data);
    nb::object reply;
    {
        SentSizeNote note(sent_compressed ? sent_compressed : size_t(nb::len(data)));
        reply = reply_to(self, data, dispatch_method, path, sent_compressed);
    }
    if (!PyBytes_Check(reply.ptr())) return reply;
    nb::object encoding = kelvo::field(self, "encoding");
    return kelvo::interned("utf-8").equal(encoding) ? clean_utf8(reply)
                                                    : clean_encoded(reply, encoding);
}


}  // namespace tavdriver
