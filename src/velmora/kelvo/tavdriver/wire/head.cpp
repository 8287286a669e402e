// The HTTP side of the wire: the request line and header block of a request
// in the plain form that clients send, read in one native pass. The standard
// handler reads a header block with the email parser, a Python call per
// line; anything outside the plain form (folded or non-ASCII headers, ...)
// is left to it, which then gives the same result or the same error.
#include "wire/wire.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavdriver {

namespace {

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

}  // namespace tavdriver
