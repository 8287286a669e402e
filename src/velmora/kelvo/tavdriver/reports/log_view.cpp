// generate_html_logs: the log view page of the caller's testsuite, written
// to the file that the request names.
#include "requests/operations.h"

namespace tavdriver {

namespace log_view {

// What a context is called in the reports: its tag, else its class name.
nb::object kind_name(nb::handle context) {
    if (kelvo::has_field(context, "tag")) return nb::getattr(context, "tag");
    return kelvo::bare_type_name(context);
}

// The page shows a testsuite's batch run and summary, which no other context
// has: a context that the row does not need is refused by name, before
// rendering.
void require_testsuite(const Request &request, nb::handle context) {
    if (request.in_needed_context(context)) return;
    nb::str message = percent_format(
        "the log view is built for a testsuite; the current context of client "
        "(host: %s, pid: %s) is a %s",
        nb::make_tuple(request["clienthost"], request["pid"], kind_name(context)));
    kelvo::raise_error(nb::handle(PyExc_ValueError)(message));
}

nb::object generate_html_logs(Request &request) {
    nb::object context = request.current();
    if (context.is_none()) return nb::none();
    require_testsuite(request, context);
    nb::object page = globals("generate_html")(context);
    nb::object file = request["file"];
    if (file.is_none()) throw nb::type_error("the page needs a file name, not nil");
    write_text_atomically(file, page);
    return nb::none();
}

}  // namespace log_view

}  // namespace tavdriver
