// XML names in a report: the tag and attribute names that the reference
// pipeline's parser accepts (expat with namespaces, as minidom parses), checked
// before an element is written, so that the writer never writes a document
// that no reader can parse.
#pragma once

#include "kelvo/held.h"
#include "kelvo/support.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvo {

class XmlNames {
public:
    // Checks the tag and attribute names of an element about to be written
    // under the element tagged `parent` (null for the root) and takes the namespace
    // declarations among its attributes into scope. Raises TypeError for a tag
    // or name that is no str and ValueError, naming the element and the name,
    // for one that no XML reader accepts. Returns whether the element declares
    // namespaces.
    bool open(PyObject *tag, const HeldItems &attrs, PyObject *parent);
    // Leaves the scope of the element opened last.
    void close();

    // The scope as it stands, to come back to with rewind.
    struct Mark {
        size_t opened, bindings;
    };
    Mark mark() const { return {marks_.size(), bindings_.size()}; }
    void rewind(const Mark &mark) {
        marks_.resize(mark.opened);
        bindings_.resize(mark.bindings);
    }

    // True for an attribute name that declares a namespace: "xmlns" or
    // "xmlns:prefix".
    static bool is_declaration(PyObject *name);

private:
    struct Binding {
        nb::object prefix, uri;
    };
    // Where a name stands, for error messages.
    struct Place {
        PyObject *owner;             // the tag of an attribute's element, or null
        PyObject *parent;            // the tag of the element's parent, or null
        std::string describe() const;
    };

    void check_tag_object(PyObject *tag, PyObject *parent);
    bool take_attributes(PyObject *tag, const HeldItems &attrs, PyObject *parent);
    Py_ssize_t check_name(PyObject *name, const Place &place);
    [[noreturn]] void refuse_name(PyObject *name, const Place &place);
    bool is_ncname(PyObject *name, Py_ssize_t begin, Py_ssize_t end);
    bool parser_accepts(PyObject *part);
    void declare(PyObject *name, PyObject *uri, PyObject *owner);
    nb::object bound_uri(PyObject *name, Py_ssize_t colon, const Place &place);
    void check_prefixed_attributes(PyObject *owner, PyObject *parent);

    std::vector<Binding> bindings_;
    std::vector<size_t> marks_;
    // The prefixed attribute names of the element being opened, and where
    // their colons stand; held by the attributes that `open` was given.
    std::vector<std::pair<PyObject *, Py_ssize_t>> prefixed_;
    std::unordered_map<std::string, bool> parsed_;
};

}  // namespace kelvo
