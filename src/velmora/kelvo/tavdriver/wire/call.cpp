// The XML-RPC call on the wire: a call in the form that clients write, read
// in one native pass. The standard decoder reads any other call with the
// XML parser, a Python call per tag and text; anything outside the plain
// form (other types, entities, comments, a carriage return, ...) is left to
// it, which then gives the same result or the same error.
#include "wire/shared_texts.h"
#include "wire/wire.h"

#include "kelvo/xmlchars.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavdriver {

namespace {

// Thrown where the text leaves the form that is read here.
struct OutsideForm {};

class CallReader {
public:
    CallReader(std::string_view text, HeldSharedTexts texts)
        : text_(text), texts_(std::move(texts)) {}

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

    // The job's copy of a short text (the texts that elements keep, names,
    // paths and results, repeat from request to request); any other value as
    // it is.
    nb::object shared(nb::object value) { return texts_.table ? texts_.table->share(value) : value; }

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
    // that it takes as they are and the five named entities. Text without
    // entities is decoded from the call itself: a large text costs its own
    // size once, not twice.
    static nb::object decoded(std::string_view raw) {
        std::string text;
        bool copied = false;
        for (size_t i = 0; i < raw.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(raw[i]);
            if (kelvo::xml_forbidden_control(c) || c == '\r') throw OutsideForm();  // \r is rewritten
            if (c == ']' && raw.substr(i, 3) == "]]>") throw OutsideForm();
            // U+FFFE and U+FFFF are no XML characters.
            if (c == 0xEF && raw.substr(i + 1, 1) == "\xBF" && i + 2 < raw.size() &&
                (raw[i + 2] == '\xBE' || raw[i + 2] == '\xBF'))
                throw OutsideForm();
            if (c == '&') {
                if (!copied) text.assign(raw.substr(0, i)).reserve(raw.size());
                copied = true;
                i += entity(raw.substr(i), text);
                continue;
            }
            if (copied) text += char(c);
        }
        std::string_view chars = copied ? std::string_view(text) : raw;
        return from_python(PyUnicode_DecodeUTF8(chars.data(), Py_ssize_t(chars.size()), nullptr));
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
    // Held with its owner: a finalizer run meanwhile may rebind the driver's.
    HeldSharedTexts texts_;
};

}  // namespace

nb::object read_plain_call(nb::handle data, const HeldSharedTexts &texts) {
    if (!PyBytes_CheckExact(data.ptr())) return nb::object();
    if (texts.table) texts.table->settle();
    try {
        return CallReader(bytes_view(data), texts).read_call();
    } catch (OutsideForm &) {
        return nb::object();
    }
}

}  // namespace tavdriver
