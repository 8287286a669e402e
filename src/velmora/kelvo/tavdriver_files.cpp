// Files that requests write: whole or not at all, as UTF-8.
#include "tavdriver.h"

namespace tavdriver {

namespace {

// The permissions a newly created file gets under the process's umask (a
// temporary file is made readable by its owner only).
int default_file_mode(nb::handle os) {
    nb::object umask = os.attr("umask");
    nb::object current = umask(0);
    umask(current);
    return 0666 & ~nb::cast<int>(current);
}

}  // namespace

void write_text_atomically(nb::handle path, nb::handle text) {
    nb::object os = globals("os");
    nb::object target = os.attr("fspath")(path);
    nb::object directory = os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(target));
    nb::object data = text.attr("encode")("utf-8");
    nb::tuple made = nb::borrow<nb::tuple>(kelvo::import_attr("tempfile", "mkstemp")(
        nb::arg("dir") = directory, nb::arg("prefix") = ".kelvo-", nb::arg("suffix") = ".tmp"));
    nb::object temporary = made[1];
    try {
        nb::object file = os.attr("fdopen")(made[0], "wb");
        try {
            file.attr("write")(data);
            file.attr("flush")();
            os.attr("fchmod")(file.attr("fileno")(), default_file_mode(os));
            os.attr("fsync")(file.attr("fileno")());
        } catch (...) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
        // The rename replaces the name itself: a symbolic link of that name is
        // replaced, never written through.
        os.attr("replace")(temporary, target);
    } catch (...) {
        try {
            os.attr("unlink")(temporary);
        } catch (nb::python_error &) {
        }
        throw;
    }
}

}  // namespace tavdriver
