// The XML-RPC call on the wire: a call in the forms that clients write,
// read in one native pass. The standard decoder reads any other call with
// the XML parser, a Python call per tag and text; anything outside those
// forms (entities other than the named ones and character references,
// comments, sections, attributes, prefixed or unknown tags, another
// encoding than UTF-8 or US-ASCII, ...) is left to it, which then gives the
// same result or the same error.
#include "wire/shared_texts.h"
#include "wire/wire.h"

#include "kelvo/xmlchars.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavdriver {

namespace {

using std::string_view;

// Thrown where the text leaves the forms that are read here.
struct OutsideForm {};

// The tags that make a call's structure, which the reader follows itself.
const std::set<string_view> &structure_tags() {
    static const std::set<string_view> tags = {"methodCall", "methodName", "params", "param",
                                               "value",      "struct",     "member", "name",
                                               "array",      "data"};
    return tags;
}

// The tags of values that hold no others: those of the standard decoder's
// table that make no structure and are no reply's fault. The reader
// converts texts, integers, booleans, doubles and nil itself, and any other
// (dates, base64, ...) with the decoder's own conversion.
const std::set<std::string, std::less<>> &scalar_tags() {
    static const std::set<std::string, std::less<>> tags = [] {
        std::set<std::string, std::less<>> scalars;
        for (const std::string &tag : dispatched_tags())
            if (!structure_tags().count(tag) && tag != "fault") scalars.insert(tag);
        return scalars;
    }();
    return tags;
}

// Every tag that the reader reads, looked up at each tag of a call: among
// the few of the name's length, which no hash of the name has to find.
bool is_read_tag(string_view name) {
    static const std::vector<std::vector<string_view>> by_length = [] {
        std::vector<std::vector<string_view>> known;
        auto add = [&](string_view tag) {
            if (known.size() <= tag.size()) known.resize(tag.size() + 1);
            known[tag.size()].push_back(tag);
        };
        for (string_view tag : structure_tags()) add(tag);
        for (string_view tag : scalar_tags()) add(tag);
        return known;
    }();
    if (name.size() >= by_length.size()) return false;
    const std::vector<string_view> &same_length = by_length[name.size()];
    return std::find(same_length.begin(), same_length.end(), name) != same_length.end();
}

// The bytes that text cannot be taken as it is at: references, line ends
// that the XML parser rewrites, the controls that it refuses, the start of
// "]]>", and the first byte of U+FFFE and U+FFFF.
const std::array<bool, 256> &special_text_bytes() {
    static const std::array<bool, 256> special = [] {
        std::array<bool, 256> bytes{};
        for (int c = 0; c < 256; ++c)
            bytes[c] = kelvo::xml_forbidden_control(char32_t(c)) || c == '\r' || c == '&' ||
                       c == ']' || c == 0xEF;
        return bytes;
    }();
    return special;
}

class CallReader {
public:
    CallReader(string_view text, HeldSharedTexts texts, bool builtin_types)
        : text_(text), texts_(std::move(texts)), builtin_types_(builtin_types) {}

    // (params, method name), as xmlrpc.client.loads gives them.
    nb::object read_call() {
        read_declaration();
        check_markup();
        skip_space();
        expect("<methodCall>");
        skip_space();
        nb::object method = read_element_text("methodName");
        skip_space();
        nb::list params;
        if (!accept("<params/>")) {
            expect("<params>");
            for (skip_space(); !accept("</params>"); skip_space()) {
                expect("<param>");
                skip_space();
                params.append(read_value());
                skip_space();
                expect("</param>");
            }
        }
        skip_space();
        expect("</methodCall>");
        skip_space();
        if (at_ != text_.size()) throw OutsideForm();
        return nb::make_tuple(nb::tuple(params), method);
    }

private:
    // The XML declaration, as the parser reads it: a version of 1.0, and
    // optionally a UTF-8 or US-ASCII encoding and a standalone switch, each
    // value in either quote.
    void read_declaration() {
        if (!accept("<?xml")) return;
        if (!pseudo_attribute("version", {"1.0"})) throw OutsideForm();
        if (string_view encoding; pseudo_attribute("encoding", {}, &encoding)) {
            ascii_only_ = same_ascii_text(encoding, "us-ascii");
            if (!ascii_only_ && !same_ascii_text(encoding, "utf-8")) throw OutsideForm();
        }
        pseudo_attribute("standalone", {"yes", "no"});
        skip_space();
        expect("?>");
    }

    // Reads ` name = 'value'` when it comes next, with a value of `values`
    // (any value when empty), which `value` then holds.
    bool pseudo_attribute(string_view name, std::initializer_list<string_view> values,
                          string_view *value = nullptr) {
        size_t start = at_;
        skip_space();
        if (at_ == start || !accept(name)) {
            at_ = start;
            return false;
        }
        skip_space();
        expect("=");
        skip_space();
        char quote = at_ < text_.size() ? text_[at_] : 0;
        if (quote != '\'' && quote != '"') throw OutsideForm();
        size_t end = text_.find(quote, ++at_);
        if (end == string_view::npos) throw OutsideForm();
        string_view given = text_.substr(at_, end - at_);
        if (values.size() && std::find(values.begin(), values.end(), given) == values.end())
            throw OutsideForm();
        if (value) *value = given;
        at_ = end + 1;
        return true;
    }

    // Every tag after the declaration is one that is read here, and a call
    // declared US-ASCII holds only ASCII: checked before any text is
    // decoded, so that a call in another form leaves this reader having
    // cost it little more than a search for its tags.
    void check_markup() const {
        if (ascii_only_ && std::any_of(text_.begin(), text_.end(),
                                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            throw OutsideForm();
        for (size_t at = text_.find('<', at_); at != string_view::npos; at = text_.find('<', at)) {
            size_t end = text_.find('>', at);
            if (end == string_view::npos) throw OutsideForm();
            string_view name = text_.substr(at + 1, end - at - 1);
            if (!name.empty() && name.front() == '/')
                name.remove_prefix(1);
            else if (!name.empty() && name.back() == '/')
                name.remove_suffix(1);
            if (!is_read_tag(name)) throw OutsideForm();
            at = end;
        }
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
        if (accept("<value/>")) return nb::str("");
        expect("<value>");
        // A value without a type element is its text.
        size_t start = at_;
        string_view text = raw_text();
        if (accept("</value>")) return decoded(text);
        at_ = start;
        skip_space();
        if (accept("<struct>")) {
            open.push_back({nb::dict(), nb::object()});
            return nb::object();
        }
        if (accept("<array>")) {
            skip_space();
            if (!accept("<data/>")) {
                expect("<data>");
                open.push_back({nb::list(), nb::object()});
                return nb::object();
            }
            skip_space();
            expect("</array>");
            return closed_by(nb::list(), "</value>");
        }
        nb::object value = accept("<struct/>") ? nb::dict() : read_scalar();
        return closed_by(value, "</value>");
    }

    // A typed value that holds no others, in its element, open or empty.
    nb::object read_scalar() {
        size_t start = at_;
        expect("<");
        size_t end = text_.find('>', at_);
        if (end == string_view::npos) throw OutsideForm();
        bool empty = text_[end - 1] == '/';
        string_view tag = text_.substr(at_, end - at_ - empty);
        at_ = end + 1;
        if (!scalar_tags().count(tag)) {
            at_ = start;
            throw OutsideForm();
        }
        string_view raw = empty ? string_view() : raw_text();
        if (!empty) {
            expect("</");
            expect(tag);
            expect(">");
        }
        if (tag == "string") return decoded(raw);
        if (tag == "int" || tag == "i4" || tag == "i8") return integer(raw);
        if (tag == "boolean") return boolean(raw);
        if (tag == "double") return from_python(PyFloat_FromString(decoded(raw).ptr()));
        nb::object text = decoded(raw);
        return tag == "nil" ? nb::none() : converted(tag, text);
    }

    // A value of another type, as the standard decoder converts its text.
    nb::object converted(string_view tag, nb::handle text) {
        if (!unmarshaller_.is_valid()) {
            unmarshaller_ = kelvo::import_attr("xmlrpc.client", "Unmarshaller")(
                nb::arg("use_datetime") = false, nb::arg("use_builtin_types") = builtin_types_);
            unmarshaller_.attr("xml")(nb::none(), nb::none());
        }
        nb::object conversion = unmarshaller_.attr("dispatch")[nb::str(tag.data(), tag.size())];
        conversion(unmarshaller_, text);
        return unmarshaller_.attr("_stack").attr("pop")();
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
        items.name = shared(read_element_text("name"));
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

    // The text of an element that holds only text, open or empty.
    nb::object read_element_text(string_view tag) {
        expect("<");
        expect(tag);
        if (accept("/>")) return nb::str("");
        expect(">");
        nb::object text = decoded(raw_text());
        expect("</");
        expect(tag);
        expect(">");
        return text;
    }

    static nb::object integer(string_view raw) {
        std::string digits(raw);
        size_t first = digits.size() > 1 && (digits[0] == '-' || digits[0] == '+') ? 1 : 0;
        if (digits.size() == first) throw OutsideForm();
        for (size_t i = first; i < digits.size(); ++i)
            if (digits[i] < '0' || digits[i] > '9') throw OutsideForm();
        return from_python(PyLong_FromString(digits.c_str(), nullptr, 10));
    }

    static nb::object boolean(string_view digit) {
        if (digit == "0") return nb::bool_(false);
        if (digit == "1") return nb::bool_(true);
        throw OutsideForm();
    }

    // A value that Python made, or the form left when it refused the text:
    // the standard decoder then raises that refusal itself.
    static nb::object from_python(PyObject *made) {
        if (!made) {
            PyErr_Clear();
            throw OutsideForm();
        }
        return nb::steal(made);
    }

    nb::object closed_by(nb::object value, string_view end_tag) {
        skip_space();
        expect(end_tag);
        return value;
    }

    // The bytes up to the next tag.
    string_view raw_text() {
        size_t end = text_.find('<', at_);
        if (end == string_view::npos) throw OutsideForm();
        string_view text = text_.substr(at_, end - at_);
        at_ = end;
        return text;
    }

    // The text of character data as the XML parser gives it: its bytes as
    // they are, but line ends rewritten as line feeds, the five named
    // entities and character references.
    static nb::object decoded(string_view raw) {
        const auto &special = special_text_bytes();
        auto first = std::find_if(raw.begin(), raw.end(),
                                  [&](char c) { return special[static_cast<unsigned char>(c)]; });
        if (first == raw.end()) return utf8_text(raw);
        std::string text(raw.begin(), first);
        text.reserve(raw.size());
        for (size_t i = size_t(first - raw.begin()); i < raw.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(raw[i]);
            if (!special[c]) {
                text += char(c);
            } else if (c == '\r') {
                text += '\n';
                i += raw.substr(i + 1, 1) == "\n";
            } else if (c == '&') {
                i += reference(raw.substr(i), text);
            } else if (c == ']' && raw.substr(i, 3) != "]]>") {
                text += char(c);
            } else if (c == 0xEF && !(raw.substr(i + 1, 1) == "\xBF" && i + 2 < raw.size() &&
                                      (raw[i + 2] == '\xBE' || raw[i + 2] == '\xBF'))) {
                text += char(c);  // not U+FFFE or U+FFFF, which are no XML characters
            } else {
                throw OutsideForm();
            }
        }
        return utf8_text(text);
    }

    static nb::object utf8_text(string_view bytes) {
        return from_python(PyUnicode_DecodeUTF8(bytes.data(), Py_ssize_t(bytes.size()), nullptr));
    }

    // Appends the character of the named entity or character reference at
    // the start of `rest`; returns its length less one.
    static size_t reference(string_view rest, std::string &text) {
        static const std::pair<string_view, char> named[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        for (const auto &[name, character] : named)
            if (rest.substr(0, name.size()) == name) {
                text += character;
                return name.size() - 1;
            }
        if (rest.substr(0, 2) != "&#") throw OutsideForm();
        bool hex = rest.substr(2, 1) == "x";
        size_t digits = hex ? 3 : 2, end = rest.find(';');
        if (end == string_view::npos || end == digits || end - digits > 8) throw OutsideForm();
        char32_t c = 0;
        for (char digit : rest.substr(digits, end - digits)) {
            int value = digit >= '0' && digit <= '9'             ? digit - '0'
                        : hex && digit >= 'a' && digit <= 'f' ? digit - 'a' + 10
                        : hex && digit >= 'A' && digit <= 'F' ? digit - 'A' + 10
                                                              : -1;
            if (value < 0) throw OutsideForm();
            c = c * (hex ? 16 : 10) + char32_t(value);
        }
        if (c > 0x10FFFF || kelvo::xml_forbidden(c)) throw OutsideForm();
        char bytes[4];
        text.append(bytes, kelvo::write_utf8(bytes, c));
        return end;
    }

    void skip_space() {
        while (at_ < text_.size() && is_xml_space(text_[at_])) ++at_;
    }

    bool accept(string_view token) {
        if (text_.substr(at_, token.size()) != token) return false;
        at_ += token.size();
        return true;
    }

    void expect(string_view token) {
        if (!accept(token)) throw OutsideForm();
    }

    string_view text_;
    size_t at_ = 0;
    // Held with its owner: a finalizer run meanwhile may rebind the driver's.
    HeldSharedTexts texts_;
    bool builtin_types_;
    bool ascii_only_ = false;    // the call declares US-ASCII
    nb::object unmarshaller_;    // the standard decoder's, for the types converted by it
};

}  // namespace

nb::object read_plain_call(nb::handle data, const HeldSharedTexts &texts, bool builtin_types) {
    if (!PyBytes_CheckExact(data.ptr())) return nb::object();
    if (texts.table) texts.table->settle();
    try {
        return CallReader(bytes_view(data), texts, builtin_types).read_call();
    } catch (OutsideForm &) {
        return nb::object();
    } catch (nb::python_error &) {
        // A conversion of the standard decoder refused the text: it then
        // raises that refusal itself.
        return nb::object();
    }
}

}  // namespace tavdriver
