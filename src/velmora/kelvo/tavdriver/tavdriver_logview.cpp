// generate_html_logs: the log view page of the caller's testsuite, written
// to the file that the request names.
#include "tavdriver_request.h"

namespace tavdriver {

namespace {

// The argument rows of generate_html_logs.
nb::handle generate_html_logs_rows() {
    static nb::handle table = rows({required("pid"), required("clienthost"), required("file")});
    return table;
}

nb::object generate_html_logs(nb::handle self, nb::handle kwargs) {
    Request request(self, kwargs);
    request.validate(generate_html_logs_rows());
    nb::object context = request.current();
    if (context.is_none()) return nb::none();
    nb::object page = globals("generate_html")(context);
    nb::object file = request["file"];
    if (file.is_none()) throw nb::type_error("the page needs a file name, not nil");
    write_text_atomically(file, page);
    return nb::none();
}

}  // namespace

void add_logview_operations(Operations &ops) {
    ops.add("generate_html_logs", &generate_html_logs, nb::arg("kwargs").none());
    ops.arguments("generate_html_logs", generate_html_logs_rows());
}

}  // namespace tavdriver
