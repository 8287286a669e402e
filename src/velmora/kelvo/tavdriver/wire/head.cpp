// The HTTP side of the wire: the request line and header block of a request
// in the plain form that clients send, read in one native pass. The standard
// handler reads a header block with the email parser, a Python call per
// line; anything outside the plain form (folded or non-ASCII headers, ...)
// is left to it, which then gives the same result or the same error. Also
// where a request's head ends and what body it declares, for the server's
// loop that reads connections side by side.
#include "wire/wire.h"

#include <algorithm>
#include <climits>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavdriver {

namespace {

// The request line "POST <path> HTTP/1.x" and a header block of plain
// "Name: value" lines, read from the bytes that the handler's input buffer
// already holds. The line is read first: the buffer is looked at only behind
// a line in the plain form, which the server's loop hands over with its
// whole head.
class RequestReader {
public:
    explicit RequestReader(std::string_view line) : line_(line) {}

    bool read_line() { return read_request_line(); }
    bool read_header_block(std::string_view buffered) {
        buffered_ = buffered;
        return read_headers();
    }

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

// What the standard handler reads of a request head at the most: 100 header
// lines (and lines of kLongestHeadLine bytes). A head beyond either is
// refused by the handler from the bytes it holds, so it is handed over at
// once.
const size_t kMostHeadLines = 101;  // the request line and 100 headers

std::string_view trimmed(std::string_view text) {
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

bool is_empty_line(std::string_view line) { return line.empty() || line == "\r"; }

// The line that starts at `at`, without its line feed, and where the next
// one starts; none when the bytes hold no line feed after `at` yet.
std::optional<std::string_view> line_at(std::string_view bytes, size_t at, size_t &next) {
    size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) return std::nullopt;
    next = end + 1;
    return bytes.substr(at, end - at);
}

// The body length that the handler will read for a head in a rarer form
// (folded lines, a length written otherwise than as plain digits): its
// headers parsed by the same parser and the length converted by the same
// int(), so that the loop waits for exactly that body. None where the handler
// fails on the length before it reads a body.
std::optional<long long> length_as_the_handler_reads(std::string_view bytes) {
    try {
        std::string_view fields = bytes.substr(bytes.find('\n') + 1);
        nb::object file = kelvo::import_attr("io", "BytesIO")(nb::bytes(fields.data(), fields.size()));
        nb::object headers = kelvo::import_attr("http.client", "parse_headers")(file);
        nb::object declared =
            checked(PyNumber_Long(headers.attr("get")("content-length").ptr()));
        int overflow = 0;
        long long length = PyLong_AsLongLongAndOverflow(declared.ptr(), &overflow);
        if (overflow > 0) return LLONG_MAX;  // over any cap
        if (overflow < 0 || length < -1) return std::nullopt;  // the read fails at once
        return length;
    } catch (nb::python_error &) {
        return std::nullopt;
    }
}

// The Content-Length and Expect headers of a whole head, as the email parser
// finds them (the first Content-Length counts). A head that the handler
// fails on before it reads a body, or whose Expect it answers itself, is
// left to the handler at its end.
void read_head_fields(std::string_view bytes, RequestHead &head, bool answers_continue) {
    size_t at = bytes.find('\n') + 1, next = 0;
    bool has_length = false, plain = true;
    while (auto line = line_at(bytes, at, next)) {
        at = next;
        if (is_empty_line(*line)) break;
        if ((*line)[0] == ' ' || (*line)[0] == '\t') plain = false;
        size_t colon = line->find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line->substr(0, colon), value = trimmed(line->substr(colon + 1));
        if (names(name, "expect") && answers_continue) head.at_end_only = true;
        if (!names(name, "content-length") || has_length) continue;
        has_length = true;
        if (value == "-1")
            head.length = -1;
        else if (!value.empty() && value.size() <= 18 &&
                 value.find_first_not_of("0123456789") == std::string_view::npos)
            head.length = std::stoll(std::string(value));
        else
            plain = false;
    }
    if (has_length && !plain) head.length = length_as_the_handler_reads(bytes);
    if (!head.length) head.at_end_only = true;
}

// The words of a request line as the standard handler splits it: the line
// read as Latin-1 text, split at white space (which in that text holds the
// separators 0x1C to 0x1F, 0x85 and 0xA0 beside ASCII's).
std::vector<std::string_view> request_words(std::string_view line) {
    auto is_space = [](unsigned char c) {
        return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0;
    };
    std::vector<std::string_view> words;
    for (size_t at = 0; at < line.size();) {
        if (is_space(static_cast<unsigned char>(line[at]))) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < line.size() && !is_space(static_cast<unsigned char>(line[end]))) ++end;
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

// Whether the handler reads the headers after a request line of
// HTTP/<major>.<minor>: both numbers plain digits (at most 10), the major
// below 2; any other version it refuses with error 400 or 505 at once.
bool is_version_read_on(std::string_view version) {
    const std::string_view prefix = "HTTP/";
    if (version.substr(0, prefix.size()) != prefix) return false;
    std::string_view number = version.substr(prefix.size());
    size_t dot = number.find('.');
    if (dot == std::string_view::npos) return false;
    std::string_view major = number.substr(0, dot), minor = number.substr(dot + 1);
    for (std::string_view part : {major, minor})
        if (part.empty() || part.size() > 10 ||
            part.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
    return major.find_first_not_of('0') == std::string_view::npos ||
           (major.find_first_not_of('0') == major.size() - 1 && major.back() == '1');
}

// Whether the handler answers (or closes) from the request line alone,
// before it reads a header: a line without words, one of another number of
// words than 2 or 3, one of 2 words that is no GET, or a version it refuses.
bool is_answered_at_request_line(const std::vector<std::string_view> &words) {
    if (words.size() >= 3 && !is_version_read_on(words.back())) return true;
    if (words.size() < 2 || words.size() > 3) return true;
    return words.size() == 2 && words[0] != "GET";
}

nb::str latin1(std::string_view text) {
    return nb::borrow<nb::str>(
        checked(PyUnicode_DecodeLatin1(text.data(), Py_ssize_t(text.size()), nullptr)));
}

// Whether the handler answers from the whole head, before it reads a body:
// a command that it has no method for (error 501), or a call to a path that
// it does not serve (error 404; the path as the handler reduces a leading
// "//").
bool is_answered_at_head_end(const std::vector<std::string_view> &words, nb::handle handler_class) {
    std::string_view command = words[0];
    if (!nb::hasattr(handler_class, nb::str("do_") + latin1(command))) return true;
    static nb::handle standard_check =
        nb::object(globals("SimpleXMLRPCRequestHandler").attr("is_rpc_path_valid")).release();
    if (command != "POST" || !kelvo::field(handler_class, "is_rpc_path_valid").is(standard_check))
        return false;
    nb::object paths = kelvo::field(handler_class, "rpc_paths");
    if (!kelvo::truthy(paths)) return false;
    std::string_view path = words[1];
    std::string reduced(1, '/');
    if (path.substr(0, 2) == "//") {
        path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
        path = reduced.append(path);
    }
    int served = PySequence_Contains(paths.ptr(), latin1(path).ptr());
    if (served < 0) throw nb::python_error();
    return !served;
}

}  // namespace

RequestHead read_request_head(std::string_view bytes, bool answers_continue,
                              nb::handle handler_class) {
    RequestHead head;
    size_t at = 0, next = 0, lines = 0;
    std::vector<std::string_view> words;
    while (auto line = line_at(bytes, at, next)) {
        bool empty = is_empty_line(*line);
        at = next;
        // A line or a head longer than the handler reads ends the request.
        if (line->size() >= kLongestHeadLine || ++lines > kMostHeadLines) {
            head.end = bytes.size();
            head.at_end_only = true;
            return head;
        }
        if (lines == 1) {
            words = request_words(*line);
            if (is_answered_at_request_line(words)) {
                head.end = at;
                head.at_end_only = true;
                return head;
            }
        } else if (empty) {
            head.end = at;
            read_head_fields(bytes.substr(0, at), head, answers_continue);
            if (is_answered_at_head_end(words, handler_class)) head.at_end_only = true;
            return head;
        }
    }
    if (bytes.size() - at >= kLongestHeadLine) {
        head.end = bytes.size();
        head.at_end_only = true;
    }
    return head;
}

bool read_plain_request(nb::handle handler) {
    nb::object line = kelvo::field(handler, "raw_requestline");
    nb::object rfile = kelvo::field(handler, "rfile");
    nb::object peek = nb::getattr(rfile, "peek", nb::none());
    if (!PyBytes_CheckExact(line.ptr()) || peek.is_none()) return false;
    std::string_view line_text = bytes_view(line);
    RequestReader request(line_text);
    if (!request.read_line()) return false;
    nb::object buffered = peek();
    if (!PyBytes_CheckExact(buffered.ptr()) || !request.read_header_block(bytes_view(buffered)))
        return false;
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

}  // namespace tavdriver
