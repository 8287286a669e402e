// The indented report text: renders an element straight to the indented XML
// document, without building or re-parsing an intermediate tree.
#pragma once

#include "kelvo/support.h"

#include <string>

namespace kelvo {

// The element as an indented XML document in UTF-8: the declaration line
// `<?xml version="1.0" ?>`, the element with two blanks of indent per level,
// every line ending with "\n". The text is the one that ElementTree
// serialisation, a DOM parse and the DOM pretty printer (with the escaping of
// Python 3.13 and later) give together. Characters that XML 1.0 forbids become
// U+FFFD; a document that held any logs one warning.
std::string report_utf8(nb::handle element);

// Writes the same document to the binary file object `file` through a bounded
// buffer: `file.write` receives it in chunks of about a megabyte as it is
// written, so memory holds about one chunk however long the document is. Only
// when a Python rendering makes the writer go back over text that the file
// has taken does the file start over (seek and truncate) and take the
// document written whole.
void write_report(nb::handle element, nb::handle file);

// The same document for an xml.etree.ElementTree element and its subtree.
std::string tree_utf8(nb::handle tree);

// The same document as a Python str.
nb::str report_text(nb::handle element);

}  // namespace kelvo
