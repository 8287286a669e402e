// The wire forms that every request passes through, read and written in
// one native pass each: the request line and header block of the HTTP
// request, the XML-RPC call and its reply. The standard library reads a
// header block with the email parser and a call with the XML parser, with a
// Python call for every line, tag and text, which costs more than most
// requests themselves. Anything outside the forms that clients write (other
// types, entities, comments, a carriage return in a call, folded or
// non-ASCII headers, ...) is left to the standard code, which then gives
// the same result or the same error.
#include "tavdriver.h"

#include "kelvo/xmlchars.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavdriver {

namespace {

// Thrown where the text leaves the form that is read here.
struct OutsideForm {};

// Deeper values are left to the standard decoder, which does not recurse.
const int kMaxDepth = 32;

class CallReader {
public:
    explicit CallReader(std::string_view text) : text_(text) {}

    // (params, method name), as xmlrpc.client.loads gives them.
    nb::object read_call() {
        read_declaration();
        skip_space();
        expect("<methodCall>");
        skip_space();
        expect("<methodName>");
        nb::object method = read_text();
        expect("</methodName>");
        skip_space();
        expect("<params>");
        nb::list params;
        for (skip_space(); !accept("</params>"); skip_space()) {
            expect("<param>");
            skip_space();
            params.append(read_value(0));
            skip_space();
            expect("</param>");
        }
        skip_space();
        expect("</methodCall>");
        skip_space();
        if (at_ != text_.size()) throw OutsideForm();
        return nb::make_tuple(nb::tuple(params), method);
    }

private:
    // <?xml version='1.0'?>, with either quote and an optional UTF-8 encoding.
    void read_declaration() {
        if (!accept("<?xml")) return;
        expect(" version=");
        char quote = quote_mark();
        expect("1.0");
        expect(std::string_view(&quote, 1));
        if (accept(" encoding=")) {
            char mark = quote_mark();
            if (!accept("utf-8") && !accept("UTF-8")) throw OutsideForm();
            expect(std::string_view(&mark, 1));
        }
        expect("?>");
    }

    char quote_mark() {
        if (at_ < text_.size() && (text_[at_] == '\'' || text_[at_] == '"')) return text_[at_++];
        throw OutsideForm();
    }

    nb::object read_value(int depth) {
        if (depth > kMaxDepth) throw OutsideForm();
        expect("<value>");
        // A value without a type element is its text.
        size_t start = at_;
        std::string_view text = raw_text();
        if (accept("</value>")) return decoded(text);
        at_ = start;
        skip_space();
        nb::object value = read_typed(depth);
        skip_space();
        expect("</value>");
        return value;
    }

    nb::object read_typed(int depth) {
        if (accept("<string>")) return closed_by(read_text(), "</string>");
        if (accept("<int>")) return closed_by(read_integer(), "</int>");
        if (accept("<i4>")) return closed_by(read_integer(), "</i4>");
        if (accept("<i8>")) return closed_by(read_integer(), "</i8>");
        if (accept("<boolean>")) return closed_by(read_boolean(), "</boolean>");
        if (accept("<double>")) return closed_by(read_double(), "</double>");
        if (accept("<nil/>")) return nb::none();
        if (accept("<struct>")) return read_struct(depth);
        if (accept("<array>")) return read_array(depth);
        throw OutsideForm();
    }

    nb::object read_struct(int depth) {
        nb::dict members;
        for (skip_space(); !accept("</struct>"); skip_space()) {
            expect("<member>");
            skip_space();
            expect("<name>");
            PyObject *key = read_text().release().ptr();
            PyUnicode_InternInPlace(&key);  // keys repeat in every request
            nb::object name = nb::steal(key);
            expect("</name>");
            skip_space();
            members[name] = read_value(depth + 1);  // a later equal name wins
            skip_space();
            expect("</member>");
        }
        return members;
    }

    nb::object read_array(int depth) {
        skip_space();
        expect("<data>");
        nb::list items;
        for (skip_space(); !accept("</data>"); skip_space()) items.append(read_value(depth + 1));
        skip_space();
        expect("</array>");
        return items;
    }

    nb::object read_integer() {
        std::string digits(raw_text());
        size_t first = digits.size() > 1 && (digits[0] == '-' || digits[0] == '+') ? 1 : 0;
        if (digits.size() == first) throw OutsideForm();
        for (size_t i = first; i < digits.size(); ++i)
            if (digits[i] < '0' || digits[i] > '9') throw OutsideForm();
        return from_python(PyLong_FromString(digits.c_str(), nullptr, 10));
    }

    nb::object read_boolean() {
        std::string_view digit = raw_text();
        if (digit == "0") return nb::bool_(false);
        if (digit == "1") return nb::bool_(true);
        throw OutsideForm();
    }

    nb::object read_double() { return from_python(PyFloat_FromString(read_text().ptr())); }

    // A value that Python made, or the form left when it refused the text:
    // the standard decoder then raises that refusal itself.
    static nb::object from_python(PyObject *made) {
        if (!made) {
            PyErr_Clear();
            throw OutsideForm();
        }
        return nb::steal(made);
    }

    nb::object closed_by(nb::object value, std::string_view end_tag) {
        expect(end_tag);
        return value;
    }

    nb::object read_text() { return decoded(raw_text()); }

    // The bytes up to the next tag.
    std::string_view raw_text() {
        size_t end = text_.find('<', at_);
        if (end == std::string_view::npos) throw OutsideForm();
        std::string_view text = text_.substr(at_, end - at_);
        at_ = end;
        return text;
    }

    // The text of character data as the XML parser gives it, for the bytes
    // that it takes as they are and the five named entities.
    static nb::object decoded(std::string_view raw) {
        std::string text;
        text.reserve(raw.size());
        for (size_t i = 0; i < raw.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(raw[i]);
            if (kelvo::xml_forbidden_control(c) || c == '\r') throw OutsideForm();  // \r is rewritten
            if (c == ']' && raw.substr(i, 3) == "]]>") throw OutsideForm();
            // U+FFFE and U+FFFF are no XML characters.
            if (c == 0xEF && raw.substr(i + 1, 1) == "\xBF" && i + 2 < raw.size() &&
                (raw[i + 2] == '\xBE' || raw[i + 2] == '\xBF'))
                throw OutsideForm();
            if (c == '&') {
                i += entity(raw.substr(i), text);
                continue;
            }
            text += char(c);
        }
        return from_python(PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), nullptr));
    }

    // Appends the character of the named entity at the start of `rest`;
    // returns its length less one.
    static size_t entity(std::string_view rest, std::string &text) {
        static const std::pair<std::string_view, char> named[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        for (const auto &[name, character] : named)
            if (rest.substr(0, name.size()) == name) {
                text += character;
                return name.size() - 1;
            }
        throw OutsideForm();
    }

    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n'))
            ++at_;
    }

    bool accept(std::string_view token) {
        if (text_.substr(at_, token.size()) != token) return false;
        at_ += token.size();
        return true;
    }

    void expect(std::string_view token) {
        if (!accept(token)) throw OutsideForm();
    }

    std::string_view text_;
    size_t at_ = 0;
};

// Writes a result in the standard marshaller's text, for the types that
// requests answer with; false for anything else, which the standard
// marshaller then writes or refuses.
class ReplyWriter {
public:
    explicit ReplyWriter(bool allow_none) : allow_none_(allow_none) {}

    bool write(nb::handle value, int depth) {
        PyObject *object = value.ptr();
        if (depth > kMaxDepth) return false;
        if (object == Py_None) {
            if (!allow_none_) return false;
            out_ += "<value><nil/></value>";  // the only value without a line end
            return true;
        }
        if (PyBool_Check(object)) {
            out_ += object == Py_True ? "<value><boolean>1</boolean></value>\n"
                                      : "<value><boolean>0</boolean></value>\n";
            return true;
        }
        if (PyLong_CheckExact(object)) return write_int(object);
        if (PyUnicode_CheckExact(object)) {
            out_ += "<value><string>";
            if (!write_text(object)) return false;
            out_ += "</string></value>\n";
            return true;
        }
        if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) return write_array(value, depth);
        if (PyDict_CheckExact(object)) return write_struct(object, depth);
        return false;
    }

    std::string &text() { return out_; }

private:
    bool write_int(PyObject *number) {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
        if (overflow || value > 2147483647LL || value < -2147483648LL) return false;
        out_ += "<value><int>" + std::to_string(value) + "</int></value>\n";
        return true;
    }

    bool write_array(nb::handle sequence, int depth) {
        out_ += "<value><array><data>\n";
        for (nb::handle item : sequence)
            if (!write(item, depth + 1)) return false;
        out_ += "</data></array></value>\n";
        return true;
    }

    bool write_struct(PyObject *mapping, int depth) {
        out_ += "<value><struct>\n";
        PyObject *key, *item;
        Py_ssize_t position = 0;
        while (PyDict_Next(mapping, &position, &key, &item)) {
            if (!PyUnicode_CheckExact(key)) return false;
            out_ += "<member>\n<name>";
            if (!write_text(key)) return false;
            out_ += "</name>\n";
            if (!write(item, depth + 1)) return false;
            out_ += "</member>\n";
        }
        out_ += "</struct></value>\n";
        return true;
    }

    // The UTF-8 of a text with &, < and > escaped; false for a text that
    // UTF-8 cannot hold (a lone surrogate), which the standard way writes
    // as a character reference.
    bool write_text(PyObject *text) {
        Py_ssize_t size = 0;
        const char *bytes = PyUnicode_AsUTF8AndSize(text, &size);
        if (!bytes) {
            PyErr_Clear();
            return false;
        }
        for (const char *c = bytes, *end = bytes + size; c != end; ++c) {
            switch (*c) {
            case '&': out_ += "&amp;"; break;
            case '<': out_ += "&lt;"; break;
            case '>': out_ += "&gt;"; break;
            default: out_ += *c;
            }
        }
        return true;
    }

    bool allow_none_;
    std::string out_;
};

// The request line "POST <path> HTTP/1.x" and a header block of plain
// "Name: value" lines, read from the bytes that the handler's input buffer
// already holds.
class RequestReader {
public:
    RequestReader(std::string_view line, std::string_view buffered)
        : line_(line), buffered_(buffered) {}

    bool read() { return read_request_line() && read_headers(); }

    std::string_view path, version;
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    size_t header_bytes = 0;

private:
    static bool is_name_char(unsigned char c) { return c > 0x20 && c < 0x7f && c != ':'; }
    static bool is_value_char(unsigned char c) { return (c >= 0x20 && c < 0x7f) || c == '\t'; }

    bool read_request_line() {
        const std::string_view start = "POST ";
        if (line_.substr(0, start.size()) != start || line_.size() < 2 ||
            line_.substr(line_.size() - 2) != "\r\n")
            return false;
        std::string_view rest = line_.substr(start.size(), line_.size() - start.size() - 2);
        size_t space = rest.find(' ');
        if (space == std::string_view::npos) return false;
        path = rest.substr(0, space);
        version = rest.substr(space + 1);
        if (version != "HTTP/1.0" && version != "HTTP/1.1") return false;
        if (path.empty() || path.substr(0, 2) == "//") return false;
        for (unsigned char c : path)
            if (c <= 0x20 || c >= 0x7f) return false;
        return true;
    }

    bool read_headers() {
        const size_t kMaxHeaders = 50, kMaxLine = 4096;
        size_t at = 0;
        while (true) {
            size_t end = buffered_.find("\r\n", at);
            if (end == std::string_view::npos || end - at > kMaxLine) return false;
            std::string_view line = buffered_.substr(at, end - at);
            at = end + 2;
            if (line.empty()) break;
            if (headers.size() == kMaxHeaders) return false;
            size_t colon = line.find(':');
            if (colon == 0 || colon == std::string_view::npos) return false;
            std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
            for (unsigned char c : name)
                if (!is_name_char(c)) return false;
            for (unsigned char c : value)
                if (!is_value_char(c)) return false;
            value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
            headers.emplace_back(name, value);
        }
        header_bytes = at;
        return true;
    }

    std::string_view line_, buffered_;
};

bool names(std::string_view name, std::string_view lower_name) {
    if (name.size() != lower_name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != lower_name[i]) return false;
    return true;
}

// Whether `text` holds `lower_word` in any case.
bool has_word(std::string_view text, std::string_view lower_word) {
    for (size_t at = 0; at + lower_word.size() <= text.size(); ++at)
        if (names(text.substr(at, lower_word.size()), lower_word)) return true;
    return false;
}

nb::str ascii(std::string_view text) { return nb::str(text.data(), text.size()); }

}  // namespace

bool read_plain_request(nb::handle handler) {
    nb::object line = kelvo::field(handler, "raw_requestline");
    nb::object rfile = kelvo::field(handler, "rfile");
    nb::object peek = nb::getattr(rfile, "peek", nb::none());
    if (!PyBytes_CheckExact(line.ptr()) || peek.is_none()) return false;
    nb::object buffered = peek();
    if (!PyBytes_CheckExact(buffered.ptr())) return false;
    std::string_view line_text = bytes_view(line);
    RequestReader request(line_text, bytes_view(buffered));
    if (!request.read()) return false;
    // Connection and Expect change how the exchange goes on, and the email
    // parser reads a multipart or message body of its own: the standard
    // handler deals with them.
    for (const auto &[name, value] : request.headers) {
        if (names(name, "connection") || names(name, "expect")) return false;
        if (names(name, "content-type") && (has_word(value, "multipart") || has_word(value, "message")))
            return false;
    }

    nb::object message = kelvo::field(handler, "MessageClass")();
    nb::object set_raw = kelvo::field(message, "set_raw");
    for (const auto &[name, value] : request.headers) set_raw(ascii(name), ascii(value));
    kelvo::field(message, "set_payload")(nb::str(""));
    kelvo::field(rfile, "read")(request.header_bytes);

    bool keeps_connection =
        request.version == "HTTP/1.1" &&
        kelvo::truthy(checked(PyObject_RichCompare(kelvo::field(handler, "protocol_version").ptr(),
                                                   kelvo::interned("HTTP/1.1").ptr(), Py_GE)));
    line_text.remove_suffix(2);  // the line end, which the request line holds
    kelvo::set_field(handler, "requestline", ascii(line_text));
    kelvo::set_field(handler, "command", kelvo::interned("POST"));
    kelvo::set_field(handler, "path", ascii(request.path));
    kelvo::set_field(handler, "request_version", ascii(request.version));
    kelvo::set_field(handler, "close_connection", nb::bool_(!keeps_connection));
    kelvo::set_field(handler, "headers", message);
    return true;
}

nb::object write_plain_reply(nb::handle result, bool allow_none) {
    ReplyWriter writer(allow_none);
    writer.text() = "<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n";
    if (!writer.write(result, 0)) return nb::object();
    writer.text() += "</param>\n</params>\n</methodResponse>\n";
    return nb::bytes(writer.text().data(), writer.text().size());
}

nb::object read_plain_call(nb::handle data) {
    if (!PyBytes_CheckExact(data.ptr())) return nb::object();
    try {
        return CallReader(bytes_view(data)).read_call();
    } catch (OutsideForm &) {
        return nb::object();
    }
}

}  // namespace tavdriver
