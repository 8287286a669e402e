// The indented report text: a one-pass XML serialiser that writes what
// ElementTree serialisation, a DOM parse and the DOM pretty printer give
// together, and the rendering sink that feeds it.
#include "kelvo/xmlwriter.h"

#include "kelvo/render.h"
#include "kelvo/xmlchars.h"
#include "kelvo/xmlnames.h"

#include <algorithm>
#include <new>
#include <vector>

namespace kelvo {

namespace {

[[noreturn]] void fail(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    throw nb::python_error();
}

// Where a piece of text goes, which decides how it is escaped.
enum class Context { Name, Text, Attribute };

// The ASCII characters that are not copied as they are: the controls that
// XML 1.0 forbids everywhere, the markup characters of the context, and in
// attribute values the white space that a parser keeps only when it is
// written as a character reference.
constexpr bool is_special(unsigned c, Context context) {
    if (xml_forbidden_control(c)) return true;
    switch (context) {
        case Context::Name:
            return false;
        case Context::Text:
            return c == '&' || c == '<' || c == '>' || c == '\r';
        case Context::Attribute:
            return c == '&' || c == '<' || c == '>' || c == '"' || c == '\r' || c == '\n' ||
                   c == '\t';
    }
    return false;
}

struct SpecialAscii {
    bool special[128];
};

constexpr SpecialAscii special_ascii_of(Context context) {
    SpecialAscii table{};
    for (unsigned c = 0; c < 128; ++c) table.special[c] = is_special(c, context);
    return table;
}

constexpr SpecialAscii special_ascii[] = {special_ascii_of(Context::Name),
                                          special_ascii_of(Context::Text),
                                          special_ascii_of(Context::Attribute)};

// ElementTree writes a text only when it is true, and fails on any other
// value than a str.
bool has_text(PyObject *value) {
    if (value == Py_None) return false;
    if (PyUnicode_Check(value)) return PyUnicode_GET_LENGTH(value) > 0;
    int truth = PyObject_IsTrue(value);
    if (truth < 0) throw nb::python_error();
    return truth == 1;
}

// Appends str values to a UTF-8 buffer, escaped for their context, straight
// from the str's own storage: no temporary copy, and no UTF-8 copy cached in
// the tree's strings. Characters that XML 1.0 forbids become U+FFFD.
class Escaper {
public:
    explicit Escaper(std::string &out) : out_(out) {}

    void append(PyObject *value, Context context) {
        if (!PyUnicode_Check(value)) {
            PyErr_Format(PyExc_TypeError, "cannot serialize %R (type %s)", value,
                         Py_TYPE(value)->tp_name);
            throw nb::python_error();
        }
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(value) < 0) throw nb::python_error();
#endif
        const void *data = PyUnicode_DATA(value);
        Py_ssize_t length = PyUnicode_GET_LENGTH(value);
        switch (PyUnicode_KIND(value)) {
            case PyUnicode_1BYTE_KIND:
                append_units(static_cast<const Py_UCS1 *>(data), length, context);
                break;
            case PyUnicode_2BYTE_KIND:
                append_units(static_cast<const Py_UCS2 *>(data), length, context);
                break;
            default:
                append_units(static_cast<const Py_UCS4 *>(data), length, context);
        }
    }

    // A name that XmlNames has checked: it holds nothing to escape.
    void append_name(PyObject *name) {
        if (PyUnicode_IS_ASCII(name))
            out_.append(reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(name)),
                        static_cast<size_t>(PyUnicode_GET_LENGTH(name)));
        else
            append(name, Context::Name);
    }

    bool replaced_forbidden() const { return replaced_forbidden_; }

private:
    // The longest form that one character takes: "&quot;".
    static constexpr size_t kLongestForm = 6;

    // A leading run of plain ASCII is copied as it is; the rest is written
    // character by character into room made once for its longest form, so
    // that no character grows the buffer on its own.
    template <typename Unit>
    void append_units(const Unit *units, Py_ssize_t length, Context context) {
        const bool *special = special_ascii[static_cast<int>(context)].special;
        Py_ssize_t plain = 0;
        while (plain < length && units[plain] < 0x80 && !special[units[plain]]) ++plain;
        append_ascii(units, plain);
        if (plain < length) escape(units + plain, length - plain, special, context);
    }

    template <typename Unit>
    void escape(const Unit *units, Py_ssize_t length, const bool *special, Context context) {
        size_t at = out_.size();
        out_.resize(at + kLongestForm * static_cast<size_t>(length));
        char *to = &out_[at];
        for (Py_ssize_t i = 0; i < length; ++i) {
            Py_UCS4 c = units[i];
            if (c >= 0x80) {
                to = write_utf8(to, c);
            } else if (!special[c]) {
                *to++ = static_cast<char>(c);
            } else if (c == '\r' && context == Context::Text) {
                // A parser reads the line ends "\r\n" and "\r" in text as "\n".
                *to++ = '\n';
                if (i + 1 < length && units[i + 1] == '\n') ++i;
            } else {
                to = write_special(to, c);
            }
        }
        out_.resize(static_cast<size_t>(to - out_.data()));
    }

    template <typename Unit>
    void append_ascii(const Unit *units, Py_ssize_t length) {
        if constexpr (sizeof(Unit) == 1) {
            out_.append(reinterpret_cast<const char *>(units), static_cast<size_t>(length));
        } else {
            size_t at = out_.size();
            out_.resize(at + static_cast<size_t>(length));
            for (Py_ssize_t k = 0; k < length; ++k) out_[at + k] = static_cast<char>(units[k]);
        }
    }

    static char *write_text(char *to, const char *text) {
        while (*text) *to++ = *text++;
        return to;
    }

    char *write_special(char *to, Py_UCS4 c) {
        if (const char *reference = white_space_reference(c)) return write_text(to, reference);
        switch (c) {
            case '&':
                return write_text(to, "&amp;");
            case '<':
                return write_text(to, "&lt;");
            case '>':
                return write_text(to, "&gt;");
            case '"':
                return write_text(to, "&quot;");
            default:
                return write_replacement(to);  // a control character
        }
    }

    char *write_utf8(char *to, Py_UCS4 c) {
        if (xml_forbidden(c)) return write_replacement(to);
        return kelvo::write_utf8(to, c);
    }

    char *write_replacement(char *to) {
        replaced_forbidden_ = true;
        return write_text(to, "\xEF\xBF\xBD");
    }

    std::string &out_;
    bool replaced_forbidden_ = false;
};

// Writes the indented document. A start tag stays open ("<tag attrs") until
// its element gets content: a text is written inline after ">" and moved to a
// line of its own when a child element follows it; an element without content
// closes as "<tag/>". The slots of open elements are reused, so writing
// allocates nothing but the output's growth.
//
// With an output (`stream_to`), the text goes to it in chunks as elements
// close, so the writer holds about one chunk however long the document is.
// Once an element has closed, the text is final unless a rewind comes back
// to a mark before it: only an inline text can still move, and every
// element still open has a child by then.
class IndentedWriter {
public:
    IndentedWriter() {
        out_.reserve(1 << 16);
        out_ += "<?xml version=\"1.0\" ?>\n";
    }

    // `write(bytes)` receives the document in order, chunk by chunk.
    void stream_to(nb::object write) { write_ = std::move(write); }

    void start(PyObject *tag, PyObject *attrs) {
        if (depth_ == 0 && has_root_)
            fail(PyExc_ValueError, "a report document has exactly one root element");
        hold_attributes(attrs);
        bool declares =
            names_.open(tag, attributes_, depth_ > 0 ? open_[depth_ - 1].tag.ptr() : nullptr);
        if (depth_ > 0) make_room_for_child(open_[depth_ - 1]);
        has_root_ = true;
        indent(depth_);
        out_ += '<';
        escaper_.append_name(tag);
        if (depth_ == open_.size()) open_.emplace_back();
        Open &element = open_[depth_++];
        element.tag = nb::borrow(tag);
        element.text_at = std::string::npos;
        element.has_children = false;
        append_attributes(declares);
    }

    // Sets the text of the open element, replacing any text set before.
    void text(PyObject *value) {
        if (depth_ == 0) fail(PyExc_ValueError, "a text outside any element");
        Open &element = open_[depth_ - 1];
        if (element.has_children)
            fail(PyExc_ValueError, "an element's text is set after its child elements");
        bool present = has_text(value);
        if (element.text_at != std::string::npos) {
            out_.resize(element.text_at - 1);  // back to the open start tag
            element.text_at = std::string::npos;
        }
        if (!present) return;
        out_ += '>';
        element.text_at = out_.size();
        escaper_.append(value, Context::Text);
    }

    void end() {
        if (depth_ == 0) fail(PyExc_ValueError, "an end without an open element");
        Open &element = open_[--depth_];
        names_.close();
        if (element.has_children) indent(depth_);
        if (element.has_children || element.text_at != std::string::npos) {
            out_ += "</";
            escaper_.append_name(element.tag.ptr());
            out_ += ">\n";
        } else {
            out_ += "/>\n";
        }
        if (write_.is_valid() && out_.size() >= kChunk) flush();
    }

    // A text after the element just closed: it stands among its siblings, on
    // a line of its own. After the root element only white space may follow,
    // which is no part of the document.
    void tail(PyObject *value) {
        if (!has_text(value)) return;
        if (depth_ == 0) return refuse_unless_white_space(value);
        indent(depth_);
        escaper_.append(value, Context::Text);
        out_ += '\n';
    }

    size_t depth() const { return depth_; }
    bool replaced_forbidden() const { return escaper_.replaced_forbidden(); }

    // Where the document stands, to come back to with rewind: the output,
    // the open elements, and the state of the innermost one that its first
    // child changes.
    struct Mark {
        size_t size, depth, parent_text_at;
        bool has_root, parent_has_children;
        XmlNames::Mark names;
    };

    // Positions in a mark count from the document's start, output included.
    Mark mark() const {
        Mark mark{written_ + out_.size(), depth_, std::string::npos, has_root_, false,
                  names_.mark()};
        if (depth_ > 0) {
            size_t text_at = open_[depth_ - 1].text_at;
            if (text_at != std::string::npos) mark.parent_text_at = written_ + text_at;
            mark.parent_has_children = open_[depth_ - 1].has_children;
        }
        return mark;
    }

    // Drops everything written since `mark`, which must stand on the path of
    // open elements still open then. Text that went to the output already
    // cannot be taken back: that fails, and `rewound_past_output` tells.
    void rewind(const Mark &mark) {
        size_t earliest = mark.parent_text_at != std::string::npos ? mark.parent_text_at : mark.size;
        if (earliest < written_) {
            rewound_past_output_ = true;
            fail(PyExc_RuntimeError, "the report text cannot go back over what it has written");
        }
        if (mark.depth > 0) {
            Open &parent = open_[mark.depth - 1];
            size_t parent_text_at = mark.parent_text_at;
            if (parent_text_at != std::string::npos) parent_text_at -= written_;
            // A first child since the mark moved the parent's inline text to a
            // line of its own (see make_room_for_child): take the indent out.
            if (!mark.parent_has_children && parent.has_children &&
                parent_text_at != std::string::npos)
                out_.erase(parent_text_at, 1 + 2 * mark.depth);
            parent.text_at = parent_text_at;
            parent.has_children = mark.parent_has_children;
        }
        out_.resize(mark.size - written_);
        depth_ = mark.depth;
        has_root_ = mark.has_root;
        names_.rewind(mark.names);
    }

    bool rewound_past_output() const { return rewound_past_output_; }

    // The whole document, or with an output the rest of it, written there.
    std::string finish() {
        if (!has_root_) fail(PyExc_ValueError, "the element rendered no XML element");
        if (depth_ > 0) fail(PyExc_ValueError, "the rendering left elements open");
        if (write_.is_valid()) flush();
        return std::move(out_);
    }

private:
    static constexpr size_t kChunk = 1 << 20;

    void flush() {
        write_(nb::bytes(out_.data(), out_.size()));
        written_ += out_.size();
        out_.clear();
    }

    void refuse_unless_white_space(PyObject *value) {
        if (!PyUnicode_Check(value)) escaper_.append(value, Context::Text);  // its TypeError
        for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(value); ++i) {
            Py_UCS4 c = PyUnicode_READ_CHAR(value, i);
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
                PyErr_Format(PyExc_ValueError,
                             "cannot write the text %R after the root element: a document "
                             "holds one element, followed by white space only",
                             value);
                throw nb::python_error();
            }
        }
    }

    struct Open {
        nb::object tag;  // held: a renderer need not keep it until the end
        size_t text_at;  // where its inline text starts, or npos
        bool has_children;
    };

    void indent(size_t level) {
        static const std::string blanks(256, ' ');
        for (size_t count = 2 * level; count > 0;) {
            size_t now = std::min(count, blanks.size());
            out_.append(blanks.data(), now);
            count -= now;
        }
    }

    // The attributes of the element being started (none for a null
    // `attrs`), held: checking and writing them may run Python code (a
    // name's check by the XML parser, a refused value's repr).
    void hold_attributes(PyObject *attrs) {
        if (!attrs) return attributes_.clear();
        if (!PyDict_Check(attrs)) fail(PyExc_TypeError, "element attributes must be a dict");
        hold_items(attrs, attributes_);
    }

    // The namespace declarations come first, in their order, as the DOM
    // parser puts them; then the other attributes in theirs.
    void append_attributes(bool declares) {
        for (const auto &[name, value] : attributes_)
            if (!declares || XmlNames::is_declaration(name.ptr()))
                append_attribute(name.ptr(), value.ptr());
        if (!declares) return;
        for (const auto &[name, value] : attributes_)
            if (!XmlNames::is_declaration(name.ptr())) append_attribute(name.ptr(), value.ptr());
    }

    void append_attribute(PyObject *name, PyObject *value) {
        out_ += ' ';
        escaper_.append_name(name);
        out_ += "=\"";
        escaper_.append(value, Context::Attribute);
        out_ += '"';
    }

    // Closes the parent's start tag before its first child; a text written
    // inline moves to its own line, indented like the child.
    void make_room_for_child(Open &parent) {
        if (parent.has_children) return;
        parent.has_children = true;
        if (parent.text_at == std::string::npos) {
            out_ += ">\n";
            return;
        }
        out_.insert(parent.text_at, 2 * depth_, ' ');
        out_.insert(parent.text_at, 1, '\n');
        out_ += '\n';
        parent.text_at = std::string::npos;
    }

    std::string out_;
    Escaper escaper_{out_};
    XmlNames names_;
    std::vector<Open> open_;
    HeldItems attributes_;  // of the element being started
    size_t depth_ = 0;
    bool has_root_ = false;
    nb::object write_;
    size_t written_ = 0;  // bytes handed to the output
    bool rewound_past_output_ = false;
};

// The pending Python error when it is `expected`, which is then cleared;
// any other error stays pending.
bool take_error(PyObject *expected) {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *raised = PyErr_GetRaisedException();
    if (raised == expected) {
        Py_DECREF(raised);
        return true;
    }
    PyErr_SetRaisedException(raised);
    return false;
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value == expected) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return true;
    }
    PyErr_Restore(type, value, traceback);
    return false;
#endif
}

// The sink that writes the report text. Native renderings arrive as events.
// An element whose `generate_dom` is Python code gets a real ElementTree
// parent, since its code may read or change that parent in any way: the
// element that opened the parent is rendered again, from where the text
// stood when it was entered, into an ElementTree element whose subtree is
// then written. Only the parents of Python renderings pay for a tree.
struct TextSink : PathSink {
    IndentedWriter writer;
    nb::object make_element = import_attr("xml.etree.ElementTree", "Element");
    nb::str tag_name{"tag"}, attrib_name{"attrib"}, text_name{"text"}, tail_name{"tail"};

    TextSink() {
        start = [](kelvo_sink *s, PyObject *tag, PyObject *attrs) {
            return guarded([&] { of(s).writer.start(tag, attrs); });
        };
        text = [](kelvo_sink *s, PyObject *value) {
            return guarded([&] { of(s).writer.text(value); });
        };
        end = [](kelvo_sink *s) { return guarded([&] { of(s).writer.end(); }); };
        foreign = [](kelvo_sink *s, PyObject *element) {
            return guarded([&] { of(s).write_foreign(element); });
        };
        enter = [](kelvo_sink *s, PyObject *element) {
            return guarded([&] { of(s).enter_with_mark(element); });
        };
        leave = [](kelvo_sink *s, PyObject *element) { of(s).leave_with_mark(element); };
        retry = [](kelvo_sink *s, PyObject *element) { return of(s).retry_through_tree(element); };
    }

    static TextSink &of(kelvo_sink *sink) { return *static_cast<TextSink *>(sink); }

    // Where the text stood when each element on the path was entered.
    struct Entered {
        PyObject *element;
        IndentedWriter::Mark mark;
    };
    std::vector<Entered> entered;
    // The element to render again through a tree, and the error that unwinds
    // the renderings inside it.
    PyObject *restart = nullptr;
    nb::object restart_error;

    void enter_with_mark(PyObject *element) {
        enter_element(element);
        entered.push_back({element, writer.mark()});
    }

    void leave_with_mark(PyObject *element) {
        if (leave_element(element)) entered.pop_back();
    }

    void write_foreign(nb::handle element) {
        if (writer.depth() > 0) return request_restart();
        // The document's root: its parent is no part of the document.
        nb::object holder = make_element("holder");
        element.attr("generate_dom")(holder);
        for (nb::handle child : holder) write_subtree(child);
    }

    // Unwinds to the element that opened the innermost open XML element:
    // the innermost one entered when fewer elements were open than now.
    void request_restart() {
        size_t i = entered.size() - 1;  // entered[i] is the Python rendering itself
        while (i > 0 && entered[i - 1].mark.depth >= writer.depth()) --i;
        if (i == 0) fail(PyExc_RuntimeError, "an open element that no rendering entered");
        restart = entered[i - 1].element;
        restart_error = nb::steal(PyObject_CallFunction(
            PyExc_RuntimeError, "s", "the report text restarts an element through ElementTree"));
        if (!restart_error.is_valid()) throw nb::python_error();
        PyErr_SetObject(PyExc_RuntimeError, restart_error.ptr());
        throw nb::python_error();
    }

    int retry_through_tree(PyObject *element) {
        if (element != restart || !take_error(restart_error.ptr())) return 0;
        restart = nullptr;
        restart_error = nb::object();
        return guarded([&] { write_through_tree(element); }) == 0 ? 1 : 0;
    }

    void write_through_tree(PyObject *element) {
        size_t at = path_index(element);
        IndentedWriter::Mark mark = entered[at].mark;
        leave_from(at);
        entered.resize(at);
        writer.rewind(mark);
        nb::object holder = make_element("holder");
        render_into_etree(holder, element);
        for (nb::handle child : holder) write_subtree(child);
    }

    // Walks an ElementTree subtree depth first with an explicit path, so that
    // no depth of nesting can overflow the stack.
    void write_subtree(nb::handle root) {
        struct Step {
            nb::object element;
            Py_ssize_t next_child;
        };
        std::vector<Step> path;
        open(root);
        path.push_back({nb::borrow(root), 0});
        while (!path.empty()) {
            Step &step = path.back();
            Py_ssize_t count = PySequence_Size(step.element.ptr());
            if (count < 0) throw nb::python_error();
            if (step.next_child < count) {
                PyObject *item = PySequence_GetItem(step.element.ptr(), step.next_child++);
                if (!item) throw nb::python_error();
                nb::object child = nb::steal(item);
                open(child);
                path.push_back({std::move(child), 0});
            } else {
                writer.end();
                nb::object tail = nb::getattr(step.element, tail_name);
                path.pop_back();
                writer.tail(tail.ptr());
            }
        }
    }

    // Starts an ElementTree element: its tag, attributes and text.
    void open(nb::handle element) {
        writer.start(nb::getattr(element, tag_name).ptr(), nb::getattr(element, attrib_name).ptr());
        writer.text(nb::getattr(element, text_name).ptr());
    }
};

void warn_forbidden_replaced() {
    nb::object logger = import_attr("logging", "getLogger")("velmora.kelvo.toplevel.kelvonode");
    logger.attr("warning")(
        "The report text held characters that XML 1.0 does not allow; each was replaced by "
        "U+FFFD");
}

}  // namespace

namespace {

// The document that the sink wrote, with the warning for replaced characters.
std::string finished_text(TextSink &sink) {
    std::string text = sink.writer.finish();
    if (sink.writer.replaced_forbidden()) warn_forbidden_replaced();
    return text;
}

}  // namespace

std::string report_utf8(nb::handle element) {
    // The collector keeps running: a Python rendering inside the walk runs as
    // it would anywhere else.
    TextSink sink;
    render(element, &sink);
    return finished_text(sink);
}

// A Python rendering whose parent must be rendered again through a tree may
// send the text back before what went to the file: then the file starts over
// and takes the document written whole in memory.
void write_report(nb::handle element, nb::handle file) {
    TextSink sink;
    sink.writer.stream_to(file.attr("write"));
    try {
        render(element, &sink);
    } catch (nb::python_error &) {
        if (!sink.writer.rewound_past_output()) throw;
        file.attr("seek")(0);
        file.attr("truncate")();
        std::string text = report_utf8(element);
        file.attr("write")(nb::bytes(text.data(), text.size()));
        return;
    }
    finished_text(sink);
}

std::string tree_utf8(nb::handle tree) {
    TextSink sink;
    sink.write_subtree(tree);
    return finished_text(sink);
}

nb::str report_text(nb::handle element) {
    std::string text = report_utf8(element);
    PyObject *str =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    if (!str) throw nb::python_error();
    return nb::steal<nb::str>(str);
}

}  // namespace kelvo
