// Files that requests write: whole or not at all, as UTF-8.
#include "tavdriver.h"

namespace tavdriver {

void write_file_atomically(nb::handle path, nb::handle write) {
    kelvo::import_attr("velmora.utils.utils", "replace_file")(globals("os").attr("fspath")(path),
                                                             write);
}

void write_text_atomically(nb::handle path, nb::handle text) {
    nb::object data = text.attr("encode")("utf-8");
    write_file_atomically(
        path, nb::cpp_function([data](nb::handle file) { file.attr("write")(data); }));
}

}  // namespace tavdriver
