// The operations of each concern of the driver, which the request tables
// name: the interface between the concern files and the request tables.
#pragma once

#include "requests/request.h"

namespace tavdriver {

// --- The process: construction, port, serving, termination, dispatch -------

namespace process {
// The constructor, with its defaults.
nb::object construct(const RequestRow &row);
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

// --- The operations of each concern ----------------------------------------

namespace clients {
void register_client(nb::handle self, nb::handle clienthost, nb::handle pid, nb::handle parenthost,
                     nb::handle parentpid);
void print_client_tree(nb::handle self);
nb::object get_current_context(nb::handle self, nb::handle clienthost, nb::handle pid);
nb::object pop_context(nb::handle self, nb::handle clienthost, nb::handle pid);
void push_context(nb::handle self, nb::handle ctx, nb::handle clienthost, nb::handle pid);
nb::object get_stack_size(nb::handle self);
void print_context_stack(nb::handle self);
}  // namespace clients

namespace invalid {
nb::object error_msg_method(const RequestRow &row);
nb::object handle_invalid_request_method(const RequestRow &row);
void set_mode(Request &request);
}  // namespace invalid

namespace teardown {
bool is_ancestor(nb::handle self, nb::handle elt1, nb::handle elt2);
bool is_descendant(nb::handle self, nb::handle elt1, nb::handle elt2);
bool is_leaf_ctx(nb::handle self, nb::handle ctx);
void stop_ctx(nb::handle self, nb::handle ctx, nb::handle clienthost, nb::handle pid);
void stop_client(nb::handle self, nb::handle clienthost, nb::handle pid);
nb::object handle_unexpected_stop_method(const RequestRow &row);
void stop_open_contexts(nb::handle self);
// Recovery of a job whose runner has gone: every client's open contexts,
// the root client's own included, closed as errored; false when a client was
// left with open contexts (logged).
bool close_whole_job(nb::handle self);
// A job kept without its runner: close_whole_job, then ResultsDetails.xml,
// ResultsSummary.xml and xunit.xml with report.html written into the logs
// directory, as the root client would have asked; false as close_whole_job.
bool close_and_report_job(nb::handle self);
nb::object stop_open_contexts_below_method(const RequestRow &row);
}  // namespace teardown

namespace handler_sections {
nb::object add_testscript_tavhandler(Request &request);
nb::object start_infrahandlersection_method(const RequestRow &row);
nb::object stop_infrahandlersection_method(const RequestRow &row);
}  // namespace handler_sections

namespace result_requests {
void set_result(Request &request);
void set_sectiontype(Request &request);
}  // namespace result_requests

namespace lookups {
nb::object set_summary(Request &request);
nb::dict get_summary(Request &request);
nb::object get_summary_detail(Request &request);
nb::object find_parent_testscript(nb::handle self, nb::handle cur_ctx);
// log_file_contains, which opens the log before it reads its struct.
nb::object log_file_contains_method(const RequestRow &row);
nb::dict get_testsuite_info(nb::handle self);
// The result lookups by id, with their rows.
void add_result_requests(const AddOperation &add);
}  // namespace lookups

namespace records {
nb::list get_section(nb::handle self, nb::handle obj);
nb::dict summary_information(nb::handle self, nb::handle obj);
nb::dict get_summary_test(nb::handle self);
nb::dict get_rerun_info(nb::handle self);
nb::dict get_results(nb::handle self);
}  // namespace records

namespace attributes {
// The attribute requests, with their rows.
void add_requests(const AddOperation &add);
}  // namespace attributes

namespace info {
nb::object set_initinfo(Request &request);
nb::object set_ancestor_initinfo(Request &request);
// What set_ancestor_initinfo's needs test: the context `generations` levels up.
extern const TestedContext kAncestorContext;
nb::object set_runinfo(Request &request);
// The run-info entry requests, with their rows.
void add_entry_requests(const AddOperation &add);
}  // namespace info

namespace switches {
// The report switch requests, with their rows.
void add_requests(const AddOperation &add);
void set_max(Request &request);
}  // namespace switches

namespace outlines {
nb::object generate_script_report(Request &request);
nb::object generate_diagnostics_report(Request &request);
}  // namespace outlines

namespace reports {
nb::object generate_resultsdetails_dom(nb::handle self, nb::handle pid);
nb::str generate_resultsdetails(nb::handle self, nb::handle pid);
nb::str generate_resultssummary(nb::handle self);
nb::object generate_xml_reports(Request &request);
}  // namespace reports

namespace log_view {
nb::object generate_html_logs(Request &request);
}  // namespace log_view

namespace xunit {
void generate_xunit(Request &request);
}  // namespace xunit

namespace raskel_records {
nb::tuple generate_raskel_results(nb::handle self);
nb::object get_raskel_resultrecord(nb::handle self, nb::handle test);
nb::object set_raskel(Request &request);
nb::object set_raskelextra(Request &request);
nb::object generate_raskel_report(Request &request);
// The computed defaults of the report request's keys post, dns and raskel_user.
extern const Computed kNoPost, kConfiguredDns, kSubmitter;
}  // namespace raskel_records

// The start and stop requests of the context kinds, with the kinds' rows.
void add_kind_requests(const AddOperation &add);

}  // namespace tavdriver
