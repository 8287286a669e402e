// The XML-RPC reply on the wire: a result written in the standard
// marshaller's text in one native pass, for the values that requests answer
// with; any other value is left to the standard marshaller.
#include "wire/wire.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace tavdriver {

namespace {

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

}  // namespace

nb::object write_plain_reply(nb::handle result, bool allow_none) {
    ReplyWriter writer(allow_none);
    writer.text() = "<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n";
    if (!writer.write(result)) return nb::object();
    writer.text() += "</param>\n</params>\n</methodResponse>\n";
    return nb::bytes(writer.text().data(), writer.text().size());
}

}  // namespace tavdriver
