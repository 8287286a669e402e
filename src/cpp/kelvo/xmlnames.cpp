// Implementation of the XML name checks declared in xmlnames.h.
#include "kelvo/xmlnames.h"

#include <utility>

namespace kelvo {

namespace {

const char *const kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
const char *const kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

[[noreturn]] void refuse(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

std::string utf8_of(PyObject *text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) {
        // A lone surrogate has no UTF-8 form; show it escaped.
        PyErr_Clear();
        return nb::cast<std::string>(nb::str(nb::repr(text))).substr(1);
    }
    return std::string(data, static_cast<size_t>(size));
}

std::string quoted(PyObject *text) { return nb::cast<std::string>(nb::repr(text)); }

std::string element_under(PyObject *parent) {
    return parent ? "an element under <" + utf8_of(parent) + ">" : "the root element";
}

// ASCII characters of a name without colon: letters and "_" anywhere, digits,
// "-" and "." after the first character.
enum NameChar : unsigned char { kNotInName = 0, kInName = 1, kStartsName = 2 };

constexpr unsigned char name_char_class(unsigned c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return kStartsName;
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') return kInName;
    return kNotInName;
}

struct NameChars {
    unsigned char of[128];
};

constexpr NameChars name_chars_table() {
    NameChars table{};
    for (unsigned c = 0; c < 128; ++c) table.of[c] = name_char_class(c);
    return table;
}

constexpr NameChars kNameChars = name_chars_table();

bool ascii_name_start(Py_UCS4 c) { return c < 128 && kNameChars.of[c] == kStartsName; }
bool ascii_name_char(Py_UCS4 c) { return c < 128 && kNameChars.of[c] != kNotInName; }

// A name of ASCII characters, with at most one colon between two non-empty
// parts; sets `colon` to where it stands.
bool is_ascii_name(const Py_UCS1 *chars, Py_ssize_t length, Py_ssize_t &colon) {
    Py_ssize_t part = 0;  // where the current part starts
    for (Py_ssize_t i = 0; i < length; ++i) {
        unsigned char kind = kNameChars.of[chars[i]];  // ASCII: below 128
        if (kind == kStartsName || (kind == kInName && i > part)) continue;
        if (chars[i] != ':' || colon >= 0 || i == part) return false;
        colon = i;
        part = i + 1;
    }
    return length > part;
}

bool equals_ascii(PyObject *text, const char *ascii) {
    return PyUnicode_CompareWithASCIIString(text, ascii) == 0;
}

nb::object substring(PyObject *text, Py_ssize_t begin, Py_ssize_t end) {
    PyObject *part = PyUnicode_Substring(text, begin, end);
    if (!part) throw nb::python_error();
    return nb::steal(part);
}

Py_ssize_t colon_at(PyObject *name, Py_ssize_t from = 0) {
    Py_ssize_t at = PyUnicode_FindChar(name, ':', from, PyUnicode_GET_LENGTH(name), 1);
    if (at == -2) throw nb::python_error();
    return at;
}

// The ElementTree tags that are no names, kept for the process.
struct EtreeTags {
    nb::handle comment = import_attr("xml.etree.ElementTree", "Comment").release();
    nb::handle pi = import_attr("xml.etree.ElementTree", "PI").release();
    nb::handle qname = import_attr("xml.etree.ElementTree", "QName").release();
};

const EtreeTags &etree_tags() {
    static const EtreeTags tags;
    return tags;
}


}  // namespace

bool XmlNames::is_declaration(PyObject *name) {
    if (!PyUnicode_Check(name) || PyUnicode_GET_LENGTH(name) < 5) return false;
    for (Py_ssize_t i = 0; i < 5; ++i)
        if (PyUnicode_READ_CHAR(name, i) != static_cast<Py_UCS4>("xmlns"[i])) return false;
    return PyUnicode_GET_LENGTH(name) == 5 || PyUnicode_READ_CHAR(name, 5) == ':';
}

std::string XmlNames::Place::describe() const {
    return owner ? "an attribute of <" + utf8_of(owner) + ">" : element_under(parent);
}

bool XmlNames::open(PyObject *tag, const HeldItems &attrs, PyObject *parent) {
    check_tag_object(tag, parent);
    Py_ssize_t tag_colon = check_name(tag, {nullptr, parent});
    marks_.push_back(bindings_.size());
    prefixed_.clear();
    bool declares = !attrs.empty() && take_attributes(tag, attrs, parent);
    // Prefixes are looked up once every declaration of the element is known.
    if (tag_colon >= 0) bound_uri(tag, tag_colon, {nullptr, parent});
    if (!prefixed_.empty()) check_prefixed_attributes(tag, parent);
    return declares;
}

// Checks the attribute names, takes the declarations into scope and keeps
// the prefixed names for later; true when some attribute declares.
bool XmlNames::take_attributes(PyObject *tag, const HeldItems &attrs, PyObject *parent) {
    bool declares = false;
    for (const auto &[held_name, value] : attrs) {
        PyObject *name = held_name.ptr();
        if (!PyUnicode_Check(name))
            refuse(PyExc_TypeError, "cannot serialize the attribute name " + quoted(name) +
                                        " of <" + utf8_of(tag) + ">: an attribute name is a str");
        Py_ssize_t colon = check_name(name, {tag, parent});
        if (is_declaration(name)) {
            declare(name, value.ptr(), tag);
            declares = true;
        } else if (colon >= 0) {
            prefixed_.push_back({name, colon});
        }
    }
    return declares;
}

void XmlNames::close() {
    bindings_.resize(marks_.back());
    marks_.pop_back();
}

void XmlNames::check_tag_object(PyObject *tag, PyObject *parent) {
    if (PyUnicode_Check(tag)) return;
    std::string place = element_under(parent);
    if (tag == Py_None)
        refuse(PyExc_TypeError,
               "cannot write " + place + " without a tag (None): every element needs a name");
    const EtreeTags &kinds = etree_tags();
    if (tag == kinds.comment.ptr() || tag == kinds.pi.ptr())
        refuse(PyExc_TypeError, "cannot write an ElementTree comment or processing instruction "
                                "as " + place + ": a report holds elements and text only");
    int qualified = PyObject_IsInstance(tag, kinds.qname.ptr());
    if (qualified < 0) throw nb::python_error();
    std::string kind = qualified ? "the ElementTree QName " : "the tag ";
    refuse(PyExc_TypeError, "cannot serialize " + kind + quoted(tag) + " of " + place +
                                ": a tag is a str, its prefix declared by an xmlns attribute");
}

// A name is one name without colon, or a prefix and a local name joined by one
// colon, each without colon. Returns where the colon stands, or -1.
Py_ssize_t XmlNames::check_name(PyObject *name, const Place &place) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(name), colon = -1;
    bool valid;
    if (PyUnicode_IS_ASCII(name)) {
        valid = is_ascii_name(PyUnicode_1BYTE_DATA(name), length, colon);
    } else {
        colon = colon_at(name);
        valid = colon < 0 ? is_ncname(name, 0, length)
                          : colon_at(name, colon + 1) < 0 && is_ncname(name, 0, colon) &&
                                is_ncname(name, colon + 1, length);
    }
    if (!valid) refuse_name(name, place);
    return colon;
}

[[noreturn]] void XmlNames::refuse_name(PyObject *name, const Place &place) {
    std::string described = quoted(name) + " (" + place.describe() + ")";
    if (PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '{')
        refuse(PyExc_ValueError,
               "cannot write the ElementTree {namespace}name " + described +
                   ": give a prefix that an xmlns attribute declares instead");
    refuse(PyExc_ValueError, "cannot write " + described + ": it is no XML name");
}

bool XmlNames::is_ncname(PyObject *name, Py_ssize_t begin, Py_ssize_t end) {
    if (begin == end) return false;
    int kind = PyUnicode_KIND(name);
    const void *data = PyUnicode_DATA(name);
    bool ascii = true;
    for (Py_ssize_t i = begin; i < end && ascii; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0x80)
            ascii = false;
        else if (!(i == begin ? ascii_name_start(c) : ascii_name_char(c)))
            return false;
    }
    return ascii || parser_accepts(substring(name, begin, end).ptr());
}

// Beyond ASCII, the parser's own character classes decide: the part is
// parsed as an element name once and the answer kept.
bool XmlNames::parser_accepts(PyObject *part) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(part, &size);
    if (!data) {
        PyErr_Clear();  // a lone surrogate: no reader reads it
        return false;
    }
    std::string key(data, static_cast<size_t>(size));
    if (auto known = parsed_.find(key); known != parsed_.end()) return known->second;
    nb::object parser = import_attr("xml.parsers.expat", "ParserCreate")();
    std::string document = "<" + key + "/>";
    bool accepted = true;
    try {
        parser.attr("Parse")(nb::bytes(document.data(), document.size()), true);
    } catch (nb::python_error &error) {
        if (!error.matches(import_attr("xml.parsers.expat", "ExpatError"))) throw;
        accepted = false;
    }
    constexpr size_t kKeptAnswers = 4096;
    if (parsed_.size() >= kKeptAnswers) parsed_.clear();
    parsed_.emplace(std::move(key), accepted);
    return accepted;
}

// "xmlns" binds the default namespace, "xmlns:p" the prefix p; the reserved
// names and the parser's namespace separator (a blank) are refused as the
// parser refuses them.
void XmlNames::declare(PyObject *name, PyObject *uri, PyObject *owner) {
    std::string described =
        "the namespace declaration " + quoted(name) + " of <" + utf8_of(owner) + "> ";
    if (!PyUnicode_Check(uri))
        refuse(PyExc_TypeError, "cannot serialize " + quoted(uri) + " as " + described +
                                    "value: a namespace is a str");
    bool is_default = PyUnicode_GET_LENGTH(name) == 5;
    nb::object prefix = is_default ? nb::object(nb::str(""))
                                   : substring(name, 6, PyUnicode_GET_LENGTH(name));
    bool reserved_uri = equals_ascii(uri, kXmlNamespace) || equals_ascii(uri, kXmlnsNamespace);
    const char *reason = nullptr;
    if (equals_ascii(prefix.ptr(), "xmlns"))
        reason = "declares the reserved prefix xmlns";
    else if (equals_ascii(prefix.ptr(), "xml"))
        reason = equals_ascii(uri, kXmlNamespace) ? nullptr
                                                  : "binds the prefix xml to another namespace";
    else if (reserved_uri)
        reason = "binds a reserved namespace";
    else if (!is_default && PyUnicode_GET_LENGTH(uri) == 0)
        reason = "undeclares a prefix";
    else if (PyUnicode_FindChar(uri, ' ', 0, PyUnicode_GET_LENGTH(uri), 1) >= 0)
        reason = "holds a blank in the namespace";
    if (reason) refuse(PyExc_ValueError, "cannot write " + described + "(" + utf8_of(uri) +
                                             "): it " + reason + ", which XML parsers refuse");
    bindings_.push_back({prefix, nb::borrow(uri)});
}

// The namespace of a prefixed name whose colon stands at `colon`. A prefix
// must be declared on the element or an ancestor; "xml" always is.
nb::object XmlNames::bound_uri(PyObject *name, Py_ssize_t colon, const Place &place) {
    nb::object prefix = substring(name, 0, colon);
    if (equals_ascii(prefix.ptr(), "xml")) return nb::str(kXmlNamespace);
    if (!equals_ascii(prefix.ptr(), "xmlns"))
        for (auto binding = bindings_.rbegin(); binding != bindings_.rend(); ++binding)
            if (PyUnicode_Compare(binding->prefix.ptr(), prefix.ptr()) == 0) return binding->uri;
    if (PyErr_Occurred()) throw nb::python_error();
    refuse(PyExc_ValueError, "cannot write " + quoted(name) + " (" + place.describe() +
                                 "): no xmlns:" + utf8_of(prefix.ptr()) +
                                 " attribute declares its prefix");
}

// Prefixed attributes are told apart by namespace and local name, so two
// prefixes bound to one namespace make one attribute twice.
void XmlNames::check_prefixed_attributes(PyObject *owner, PyObject *parent) {
    struct Expanded {
        nb::object uri, local;
        PyObject *name;
    };
    std::vector<Expanded> seen;
    for (const auto &[name, colon] : prefixed_) {
        nb::object uri = bound_uri(name, colon, {owner, parent});
        nb::object local = substring(name, colon + 1, PyUnicode_GET_LENGTH(name));
        for (const Expanded &other : seen)
            if (other.uri.equal(uri) && other.local.equal(local))
                refuse(PyExc_ValueError, "cannot write the attributes " + quoted(other.name) +
                                             " and " + quoted(name) + " of <" + utf8_of(owner) +
                                             ">: their prefixes name one namespace, which "
                                             "makes them one attribute twice");
        seen.push_back({uri, local, name});
    }
}

}  // namespace kelvo
