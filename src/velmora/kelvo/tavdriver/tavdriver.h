// Internal interface between the source files of the driver module tavdriver.
#pragma once

#include "kelvo/contexts.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tavdriver {

namespace nb = nanobind;

// The driver module's globals (the bound components, the classes it defines).
extern kelvo::ModuleGlobals globals;

// The module's name: the module of the classes it defines, and its logger's name.
inline constexpr const char *kModule = "velmora.kelvo.tavdriver";

// --- How the request table names an operation (request_table.h) --------

// Makes the operation of a request under its name.
using Bind = nb::object (*)(const char *name);
// The argument rows that a request checks its struct against, by its name.
using Arguments = nb::handle (*)(const char *name);

// A parameter name given as a template argument.
template <size_t N>
struct ParamName {
    constexpr ParamName(const char (&text)[N]) { std::copy_n(text, N, this->text); }
    char text[N];
};

// The method `F` whose parameters after self are named `Names`, each taking nil.
template <auto F, ParamName... Names>
nb::object method(const char *name) {
    return nb::cpp_function(F, nb::name(name), nb::is_method(), nb::arg(Names.text).none()...);
}

// The request `F`, which takes one struct.
template <auto F>
nb::object takes_struct(const char *name) {
    return method<F, "kwargs">(name);
}

// The argument rows `F()`, whatever the request's name.
template <nb::handle (*F)()>
nb::handle rows_of(const char *) {
    return F();
}

// The row of `table` whose member `key` is `name`; a logic error when none is.
template <typename Table, typename Row>
const Row &row_named(const Table &table, const char *Row::*key, const char *name) {
    for (const Row &row : table)
        if (std::string_view(row.*key) == name) return row;
    throw std::logic_error(std::string("no row of the table is named ") + name);
}

// The property of the getter `Get` and, when given, the setter `Set`.
template <auto Get, auto Set = nullptr>
nb::object property_of(const char *) {
    nb::object property = kelvo::import_attr("builtins", "property");
    nb::object getter = nb::cpp_function(Get, nb::is_method());
    if constexpr (Set == nullptr)
        return property(getter);
    else
        return property(getter, nb::cpp_function(Set, nb::is_method(), nb::arg("value").none()));
}

// --- The process: construction, port, serving, termination, dispatch -------

namespace process {
// The constructor, with its defaults.
nb::object construct(const char *name);
nb::object read_port(nb::handle self);
void write_port(nb::handle self, nb::handle value);
nb::object host(nb::handle self);
nb::object pid(nb::handle self);
nb::tuple start_server(nb::handle self);
void terminate_server(nb::handle self);
void run_server(nb::handle self);
bool test_connection(nb::handle self);
nb::object dispatch(nb::handle self, nb::handle method, nb::handle params);
nb::list list_methods(nb::handle self);
nb::str method_help(nb::handle self, nb::handle method);
}  // namespace process

// --- The operations of each concern, which the request table names ---------

namespace clients {
void register_client(nb::handle self, nb::handle clienthost, nb::handle pid, nb::handle parenthost,
                     nb::handle parentpid);
void print_client_tree(nb::handle self, nb::handle kwargs);
nb::object get_current_context(nb::handle self, nb::handle clienthost, nb::handle pid);
nb::object pop_context(nb::handle self, nb::handle clienthost, nb::handle pid);
void push_context(nb::handle self, nb::handle ctx, nb::handle clienthost, nb::handle pid);
nb::object get_stack_size(nb::handle self, nb::handle kwargs);
void print_context_stack(nb::handle self);
}  // namespace clients

namespace invalid {
nb::object error_msg_method(const char *name);
nb::object handle_invalid_request_method(const char *name);
void set_mode(nb::handle self, nb::handle kwargs);
nb::handle set_mode_table();
}  // namespace invalid

namespace teardown {
bool is_ancestor(nb::handle self, nb::handle elt1, nb::handle elt2);
bool is_descendant(nb::handle self, nb::handle elt1, nb::handle elt2);
bool is_leaf_ctx(nb::handle self, nb::handle ctx);
void stop_ctx(nb::handle self, nb::handle ctx, nb::handle clienthost, nb::handle pid);
void stop_client(nb::handle self, nb::handle clienthost, nb::handle pid);
nb::object handle_unexpected_stop_method(const char *name);
void stop_open_contexts(nb::handle self, nb::handle kwargs);
nb::object stop_open_contexts_below_method(const char *name);
}  // namespace teardown

namespace contexts {
nb::object start_testsuite(nb::handle self, nb::handle kwargs);
nb::object start_batchrun(nb::handle self, nb::handle kwargs);
nb::object start_testscript(nb::handle self, nb::handle kwargs);
}  // namespace contexts

namespace handlers {
nb::object start_tavhandler(nb::handle self, nb::handle kwargs);
nb::object add_testscript_tavhandler(nb::handle self, nb::handle kwargs);
nb::handle add_testscript_tavhandler_rows();
nb::object start_clean(nb::handle self, nb::handle kwargs);
nb::object start_infrahandlersection_method(const char *name);
nb::object stop_infrahandlersection_method(const char *name);
}  // namespace handlers

namespace results {
void set_result(nb::handle self, nb::handle kwargs);
void set_sectiontype(nb::handle self, nb::handle kwargs);
nb::handle set_sectiontype_rows();
}  // namespace results

namespace lookups {
nb::object set_summary(nb::handle self, nb::handle kwargs);
nb::dict get_summary(nb::handle self, nb::handle kwargs);
nb::object get_summary_detail(nb::handle self, nb::handle kwargs);
nb::object find_parent_testscript(nb::handle self, nb::handle cur_ctx);
nb::object get_tc_result(nb::handle self, nb::handle kwargs);
nb::handle get_tc_result_rows();
nb::object get_subtc_result(nb::handle self, nb::handle kwargs);
nb::handle get_subtc_result_rows();
bool log_file_contains(nb::handle self, nb::handle kwargs);
nb::dict get_testsuite_info(nb::handle self, nb::handle kwargs);
}  // namespace lookups

namespace records {
nb::list get_section(nb::handle self, nb::handle obj);
nb::dict summary_information(nb::handle self, nb::handle obj);
nb::dict get_summary_test(nb::handle self, nb::handle kwargs);
nb::dict get_rerun_info(nb::handle self, nb::handle kwargs);
nb::dict get_results(nb::handle self, nb::handle kwargs);
}  // namespace records

namespace attributes {
// An attribute request and its argument rows, by the request's name.
nb::object attribute_request(const char *name);
nb::handle attribute_rows(const char *name);
}  // namespace attributes

namespace info {
nb::object set_initinfo(nb::handle self, nb::handle kwargs);
nb::object set_ancestor_initinfo(nb::handle self, nb::handle kwargs);
nb::object set_runinfo(nb::handle self, nb::handle kwargs);
// A run-info entry request and its argument rows, by the request's name.
nb::object entry_request(const char *name);
nb::handle entry_rows(const char *name);
}  // namespace info

namespace switches {
// A report switch request, by its name.
nb::object switch_request(const char *name);
void set_max(nb::handle self, nb::handle kwargs);
nb::handle set_max_table();
}  // namespace switches

namespace outlines {
nb::object generate_script_report(nb::handle self, nb::handle kwargs);
nb::object generate_diagnostics_report(nb::handle self, nb::handle kwargs);
}  // namespace outlines

namespace reports {
nb::object generate_resultsdetails_dom(nb::handle self, nb::handle pid);
nb::str generate_resultsdetails(nb::handle self, nb::handle pid);
nb::str generate_resultssummary(nb::handle self);
nb::object generate_xml_reports(nb::handle self, nb::handle kwargs);
}  // namespace reports

namespace logview {
nb::object generate_html_logs(nb::handle self, nb::handle kwargs);
nb::handle generate_html_logs_rows();
}  // namespace logview

namespace xunit {
nb::object generate_xunit_method(const char *name);
nb::handle generate_xunit_rows();
}  // namespace xunit

namespace raskel {
nb::object set_raskel(nb::handle self, nb::handle kwargs);
nb::object set_raskelextra(nb::handle self, nb::handle kwargs);
nb::object generate_raskel_report_method(const char *name);
nb::tuple generate_raskel_results(nb::handle self);
nb::object get_raskel_resultrecord(nb::handle self, nb::handle test);
}  // namespace raskel

// Defines ClientNode and ClientsTree in the module.
void define_client_tree(nb::module_ &m);
// Defines RequestHandler and OrphanFreeSimpleXMLRPCServer in the module.
void define_server_classes(nb::module_ &m);
void define_orphan_free_server(nb::module_ &m);
// The stand-alone server program; returns the process exit status.
int run_standalone(nb::handle argv);

// --- The shared steps of every request (request.cpp) -----------------------

// Logging through the driver's logger `_log`.
void log_at(nb::handle driver, const char *level, nb::handle message);
inline void log_at(nb::handle driver, const char *level, const char *message) {
    log_at(driver, level, nb::str(message));
}

// A new reference from the C API, or the pending Python error raised.
nb::object checked(PyObject *result);

// `format % values`, as Python's %-formatting gives it.
nb::str percent_format(nb::handle format, nb::handle values);
inline nb::str percent_format(const char *format, nb::handle values) {
    return percent_format(nb::str(format), values);
}

// The message formats of the invalid requests, by error type.
nb::dict error_messages();

// The request struct, checked to be a mapping (an XML-RPC struct): every
// request that reads named values takes one.
nb::dict request_struct(nb::handle kwargs);

// Writes the file `path` whole or not at all: `write(file)` fills a binary
// temporary file in the same directory, which is synced and renamed over
// `path` (velmora.utils.utils.replace_file). An earlier file survives a failure.
void write_file_atomically(nb::handle path, nb::handle write);

// Writes `text` as UTF-8 to the file `path` the same way.
void write_text_atomically(nb::handle path, nb::handle text);

// Writes the report file `name` of the logs directory `logsdir` the same way,
// through `write(file)` or as the UTF-8 of `text`; a failure is an OSError
// that names the file and the directory.
void write_logs_file(nb::handle logsdir, const char *name, nb::handle write);
void write_logs_text(nb::handle logsdir, const char *name, nb::handle text);

// The contents of a bytes object, viewed in place.
inline std::string_view bytes_view(nb::handle bytes) {
    return std::string_view(PyBytes_AS_STRING(bytes.ptr()), size_t(PyBytes_GET_SIZE(bytes.ptr())));
}

// Reads the request line and header block of the HTTP request that the
// request handler has started, as BaseHTTPRequestHandler.parse_request
// reads them, when they are in the plain form that clients send and already
// in its input buffer; false, having read nothing, otherwise.
bool read_plain_request(nb::handle handler);

// (params, method name) of an XML-RPC call, as xmlrpc.client.loads gives
// them, for a call in the form that clients write; null for any other text,
// which the standard decoder then reads. Member names, and member values
// that are short texts, are shared through `texts` when given.
class SharedTexts;
nb::object read_plain_call(nb::handle data, SharedTexts *texts);

// Why the standard decoder is not to read a call: its XML elements nest
// deeper than the levels given, or it holds a document type declaration
// (whose entities may expand to any depth); found by a scan that skips
// comments, character data sections, processing instructions and other
// declarations. A call in UTF-16 is scanned as its UTF-8.
enum class UnreadableCall { none, too_deep, document_type };
UnreadableCall unreadable_call(nb::handle data, size_t levels);

// The UTF-8 reply that carries `result`, as xmlrpc.client.dumps writes it in
// UTF-8, for the values that requests answer with (none, booleans, 32-bit
// integers, floats, texts, and lists, tuples and dicts of them, nested to any
// depth); null for any other value, which the standard marshaller then
// writes or refuses.
nb::object write_plain_reply(nb::handle result, bool allow_none);

// The driver's current context of the client, through `_get_current_context`.
nb::object current_context(nb::handle driver, nb::handle clienthost, nb::handle pid);

}  // namespace tavdriver
