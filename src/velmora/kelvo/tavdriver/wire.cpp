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
#include <unordered_set>
#include <utility>
#include <vector>

namespace tavdriver {

namespace {

// Thrown where the text leaves the form that is read here.
struct OutsideForm {};

// Member names and texts up to this length are shared through the job's
// table: the texts that elements keep (names, paths, results) repeat from
// request to request.
const Py_ssize_t kSharedTextMax = 256;

class CallReader {
public:
    CallReader(std::string_view text, SharedTexts *texts) : text_(text), texts_(texts) {}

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
            params.append(read_value());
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

    // An array or a struct whose items are being read, and for a struct the
    // name of the member whose value comes next.
    struct Open {
        nb::object container;
        nb::object name;
    };

    // A value and everything that it holds. The arrays and structs open
    // around the item being read are kept on a stack of their own, so that
    // any depth is read in one pass without the C stack.
    nb::object read_value() {
        std::vector<Open> open;
        nb::object done = start_value(open);
        while (true) {
            if (done.is_valid()) {
                if (open.empty()) return done;
                add_item(open.back(), done);
            }
            if (next_item(open.back())) {
                done = start_value(open);
            } else {
                done = std::move(open.back().container);
                open.pop_back();
                skip_space();
                expect("</value>");
            }
        }
    }

    // Reads a value that holds no others, or opens an array or a struct
    // (null then).
    nb::object start_value(std::vector<Open> &open) {
        expect("<value>");
        // A value without a type element is its text.
        size_t start = at_;
        std::string_view text = raw_text();
        if (accept("</value>")) return decoded(text);
        at_ = start;
        skip_space();
        if (accept("<struct>")) {
            open.push_back({nb::dict(), nb::object()});
            return nb::object();
        }
        if (accept("<array>")) {
            skip_space();
            expect("<data>");
            open.push_back({nb::list(), nb::object()});
            return nb::object();
        }
        nb::object value = read_scalar();
        skip_space();
        expect("</value>");
        return value;
    }

    nb::object read_scalar() {
        if (accept("<string>")) return closed_by(read_text(), "</string>");
        if (accept("<int>")) return closed_by(read_integer(), "</int>");
        if (accept("<i4>")) return closed_by(read_integer(), "</i4>");
        if (accept("<i8>")) return closed_by(read_integer(), "</i8>");
        if (accept("<boolean>")) return closed_by(read_boolean(), "</boolean>");
        if (accept("<double>")) return closed_by(read_double(), "</double>");
        if (accept("<nil/>")) return nb::none();
        throw OutsideForm();
    }

    // Reads up to the next item of an open array or struct, through a
    // member's name; false, having read the closing tags, when it has no
    // more items.
    bool next_item(Open &items) {
        skip_space();
        if (PyList_CheckExact(items.container.ptr())) {
            if (!accept("</data>")) return true;
            skip_space();
            expect("</array>");
            return false;
        }
        if (accept("</struct>")) return false;
        expect("<member>");
        skip_space();
        expect("<name>");
        items.name = shared(read_text());
        expect("</name>");
        skip_space();
        return true;
    }

    void add_item(Open &items, nb::handle value) {
        if (PyList_CheckExact(items.container.ptr())) {
            if (PyList_Append(items.container.ptr(), value.ptr()) < 0) throw nb::python_error();
            return;
        }
        // A later equal name wins.
        nb::object kept = shared(nb::borrow(value));
        if (PyDict_SetItem(items.container.ptr(), items.name.ptr(), kept.ptr()) < 0)
            throw nb::python_error();
        skip_space();
        expect("</member>");
    }

    // The job's copy of a short text; any other value as it is.
    nb::object shared(nb::object value) {
        bool short_text = PyUnicode_CheckExact(value.ptr()) &&
                          PyUnicode_GET_LENGTH(value.ptr()) <= kSharedTextMax;
        return texts_ && short_text ? texts_->share(value) : value;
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
    SharedTexts *texts_;
};

// Writes a result in the standard marshaller's text, for the types that
// requests answer with; false for anything else, which the standard
// marshaller then writes or refuses. The arrays and structs open around the
// value being written are kept on a stack of their own, so that replies of
// any depth are written without the C stack.
class ReplyWriter {
public:
    explicit ReplyWriter(bool allow_none) : allow_none_(allow_none) {}

    bool write(nb::handle result) {
        PyObject *next = result.ptr();
        while (true) {
            if (next && !start_value(next)) return false;
            if (open_.empty()) return true;
            if (!next_item(open_.back(), next)) return false;
            if (!next) close_innermost();
        }
    }

    std::string &text() { return out_; }

private:
    // An array or a struct being written (held by the result, which outlives
    // the writer), and how far.
    struct Open {
        PyObject *container;
        Py_ssize_t position;
    };

    // Writes a value that holds no others, or opens an array or a struct.
    bool start_value(PyObject *value) {
        if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
            if (!open_container(value)) return false;
            out_ += "<value><array><data>\n";
            return true;
        }
        if (PyDict_CheckExact(value)) {
            if (!open_container(value)) return false;
            out_ += "<value><struct>\n";
            return true;
        }
        if (!write_scalar(value)) return false;
        end_member();
        return true;
    }

    bool write_scalar(PyObject *value) {
        if (value == Py_None) {
            if (!allow_none_) return false;
            out_ += "<value><nil/></value>";  // the only value without a line end
            return true;
        }
        if (PyBool_Check(value)) {
            out_ += value == Py_True ? "<value><boolean>1</boolean></value>\n"
                                     : "<value><boolean>0</boolean></value>\n";
            return true;
        }
        if (PyLong_CheckExact(value)) return write_int(value);
        if (PyFloat_CheckExact(value)) return write_double(value);
        if (PyUnicode_CheckExact(value)) {
            out_ += "<value><string>";
            if (!write_text(value)) return false;
            out_ += "</string></value>\n";
            return true;
        }
        return false;
    }

    // A container inside itself is left to the standard marshaller, which
    // refuses it. Such a value nests without end, so it shows once the
    // nesting passes the depth from which open containers are remembered.
    bool open_container(PyObject *container) {
        if (open_.size() >= kRememberedDepth && !remembered_.insert(container).second) return false;
        open_.push_back({container, 0});
        return true;
    }

    void close_innermost() {
        PyObject *container = open_.back().container;
        out_ += PyDict_CheckExact(container) ? "</struct></value>\n" : "</data></array></value>\n";
        open_.pop_back();
        if (open_.size() >= kRememberedDepth) remembered_.erase(container);
        end_member();
    }

    // A value that a struct holds closes its member.
    void end_member() {
        if (!open_.empty() && PyDict_CheckExact(open_.back().container)) out_ += "</member>\n";
    }

    // Sets `item` to the next item of an open array, or to the value of the
    // next member of an open struct after writing its name; to null after
    // the last. False for a member name that the standard marshaller refuses.
    bool next_item(Open &items, PyObject *&item) {
        PyObject *container = items.container;
        item = nullptr;
        if (PyList_CheckExact(container)) {
            if (items.position < PyList_GET_SIZE(container))
                item = PyList_GET_ITEM(container, items.position++);
            return true;
        }
        if (PyTuple_CheckExact(container)) {
            if (items.position < PyTuple_GET_SIZE(container))
                item = PyTuple_GET_ITEM(container, items.position++);
            return true;
        }
        PyObject *key;
        if (!PyDict_Next(container, &items.position, &key, &item)) return true;
        if (!PyUnicode_CheckExact(key)) return false;
        out_ += "<member>\n<name>";
        if (!write_text(key)) return false;
        out_ += "</name>\n";
        return true;
    }

    bool write_int(PyObject *number) {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
        if (overflow || value > 2147483647LL || value < -2147483648LL) return false;
        out_ += "<value><int>" + std::to_string(value) + "</int></value>\n";
        return true;
    }

    // repr(value), as the standard marshaller writes it.
    bool write_double(PyObject *number) {
        char *text = PyOS_double_to_string(PyFloat_AS_DOUBLE(number), 'r', 0, Py_DTSF_ADD_DOT_0,
                                           nullptr);
        if (!text) throw nb::python_error();
        out_ += "<value><double>";
        out_ += text;
        out_ += "</double></value>\n";
        PyMem_Free(text);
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

    static constexpr size_t kRememberedDepth = 32;

    bool allow_none_;
    std::string out_;
    std::vector<Open> open_;
    std::unordered_set<PyObject *> remembered_;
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

// What keeps a markup text from the standard decoder, found without reading
// it: elements nested so deep that the decoder's cost, which grows with the
// square of the depth, is too high, or a document type declaration, whose
// entities can hide any nesting from a scan of the text.
class MarkupScan {
public:
    explicit MarkupScan(std::string_view text) : text_(text) {}

    UnreadableCall scan(size_t levels) {
        size_t depth = 0;
        for (size_t at = text_.find('<'); at != std::string_view::npos; at = text_.find('<', at)) {
            std::string_view tag = text_.substr(at);
            if (skipped(tag, "<!--", "-->", at) || skipped(tag, "<![CDATA[", "]]>", at) ||
                skipped(tag, "<?", "?>", at))
                continue;
            if (tag.substr(0, 9) == "<!DOCTYPE") return UnreadableCall::document_type;
            if (skipped(tag, "<!", ">", at)) continue;
            size_t end = tag_end(at);
            if (end == std::string_view::npos) return UnreadableCall::none;
            if (tag.substr(0, 2) == "</")
                depth -= depth > 0;
            else if (text_[end - 1] != '/' && ++depth > levels)
                return UnreadableCall::too_deep;
            at = end + 1;
        }
        return UnreadableCall::none;
    }

private:
    // Moves `at` past the end of a construct that opens with `open`.
    bool skipped(std::string_view tag, std::string_view open, std::string_view close, size_t &at) {
        if (tag.substr(0, open.size()) != open) return false;
        size_t end = text_.find(close, at + open.size());
        at = end == std::string_view::npos ? text_.size() : end + close.size();
        return true;
    }

    // The '>' that ends the tag at `at`, past any quoted attribute value.
    size_t tag_end(size_t at) const {
        char quote = 0;
        for (size_t i = at + 1; i < text_.size(); ++i) {
            char c = text_[i];
            if (quote)
                quote = c == quote ? 0 : quote;
            else if (c == '"' || c == '\'')
                quote = c;
            else if (c == '>')
                return i;
        }
        return std::string_view::npos;
    }

    std::string_view text_;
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
    if (!writer.write(result)) return nb::object();
    writer.text() += "</param>\n</params>\n</methodResponse>\n";
    return nb::bytes(writer.text().data(), writer.text().size());
}

nb::object read_plain_call(nb::handle data, SharedTexts *texts) {
    if (!PyBytes_CheckExact(data.ptr())) return nb::object();
    if (texts) texts->settle();
    try {
        return CallReader(bytes_view(data), texts).read_call();
    } catch (OutsideForm &) {
        return nb::object();
    }
}

UnreadableCall unreadable_call(nb::handle data, size_t levels) {
    if (!PyBytes_CheckExact(data.ptr())) return UnreadableCall::none;
    std::string_view text = bytes_view(data);
    // UTF-16, the one encoding that the XML parser reads whose markup is not
    // single bytes, holds a zero byte in every ASCII character.
    if (text.find('\0') != std::string_view::npos) {
        std::string_view mark = text.substr(0, 2);
        const char *codec = mark == "\xFF\xFE" || mark == "\xFE\xFF" ? "utf-16"
                            : text[0] == '\0'                      ? "utf-16-be"
                                                                   : "utf-16-le";
        nb::object utf8 = data.attr("decode")(codec, "replace").attr("encode")("utf-8");
        return unreadable_call(utf8, levels);
    }
    return MarkupScan(text).scan(levels);
}

nb::object SharedTexts::share(nb::handle text) {
    // A subclass may compare in its own way.
    if (!PyUnicode_CheckExact(text.ptr())) return nb::borrow(text);
    PyObject *found = PyDict_SetDefault(kept_.ptr(), text.ptr(), text.ptr());
    if (!found) throw nb::python_error();
    return nb::borrow(found);
}

void SharedTexts::settle() {
    if (PyDict_GET_SIZE(kept_.ptr()) > prune_at_) prune();
}

void SharedTexts::prune() {
    // A text that only the table holds is held twice, as key and as value.
    // The others move to a new table: a dict keeps its room after deletions,
    // and the room that a burst of names took would stay.
    nb::dict held;
    PyObject *key, *value;
    for (Py_ssize_t position = 0; PyDict_Next(kept_.ptr(), &position, &key, &value);)
        if (Py_REFCNT(key) > 2 && PyDict_SetItem(held.ptr(), key, value) < 0)
            throw nb::python_error();
    kept_ = std::move(held);
    prune_at_ = std::max(kFirstPrune, 2 * PyDict_GET_SIZE(kept_.ptr()));
}

nb::object new_shared_texts() {
    return nb::capsule(new SharedTexts, [](void *texts) noexcept {
        delete static_cast<SharedTexts *>(texts);
    });
}

SharedTexts *shared_texts(nb::handle driver) {
    nb::object held = nb::getattr(driver, "_shared_texts", nb::none());
    if (!PyCapsule_CheckExact(held.ptr())) return nullptr;
    return static_cast<SharedTexts *>(PyCapsule_GetPointer(held.ptr(), nullptr));
}

}  // namespace tavdriver
