// Files that requests write: whole or not at all, as UTF-8.
#include "driver.h"

namespace tavdriver {

// Converts the path with os.fspath before handing it and the writer callable to replace_file.
void write_file_atomically(nb::handle path, nb::handle write) {
    kelvo::import_attr("velmora.utils.utils", "replace_file")(globals("os").attr("fspath")(path),
                                                             write);
}

namespace {

// The lambda captures its own reference to `data`, so the bytes stay alive for as long as the
// writer does.
nb::object bytes_writer(nb::object data) {
    return nb::cpp_function([data](nb::handle file) { file.attr("write")(data); });
}

// Encodes once, up front, so an encoding error is raised before any file is written.
nb::object text_writer(nb::handle text) { return bytes_writer(text.attr("encode")("utf-8")); }

}  // namespace

void write_text_atomically(nb::handle path, nb::handle text) {
    write_file_atomically(path, text_writer(text));
}

void write_logs_file(nb::handle logsdir, const char *name, nb::handle write) {
    try {
        write_file_atomically(globals("os").attr("path").attr("join")(logsdir, name), write);
    } catch (nb::python_error &error) {
        // Only an OSError is rewrapped: its strerror is used, or its text form when strerror is
        // None, and the new OSError keeps the original errno.
        if (!error.matches(PyExc_OSError)) throw;
        nb::object failure = nb::borrow(error.value());
        nb::object reason = nb::getattr(failure, "strerror");
        if (reason.is_none()) reason = kelvo::text_form(failure);
        nb::str message(nb::str("cannot write {} into the logs directory {!r}: {}")
                            .attr("format")(name, logsdir, reason));
        kelvo::raise_error(
            kelvo::import_attr("builtins", "OSError")(nb::getattr(failure, "errno"), message));
    }
}

void write_logs_text(nb::handle logsdir, const char *name, nb::handle text) {
    write_logs_file(logsdir, name, text_writer(text));
}

// The bytes go out as given, already UTF-8, while write_logs_text encodes a str first.
void write_logs_utf8(nb::handle logsdir, const char *name, const std::string &utf8) {
    write_logs_file(logsdir, name, bytes_writer(nb::bytes(utf8.data(), utf8.size())));
}

}  // namespace tavdriver
