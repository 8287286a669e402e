// The request table, one row per operation of the TavDriver class that no
// sub-table holds, the class surface assembled from it and the sub-tables,
// and the help made from a row.
#include "requests/request_table.h"

#include "journal/journal.h"
#include "requests/operations.h"

#include <string>

namespace tavdriver {

namespace {

// What a request whose struct hands on to an element says of the other keys.
constexpr const char *kToRunInfo = "The whole struct goes to the run info of the current context.";
constexpr const char *kStructIgnored = "The struct is ignored.";
// What a request that needs a current context says of one that is missing.
constexpr const char *kCurrentNeeded =
    "The caller must have a current context: without one it fails with fault 1.";
// Where an init info request fails although the context has an init info.
constexpr const char *kNoInitFields =
    "In an InfraHandlerSection, whose init info takes no fields, it fails with fault 1.";

}  // namespace

// Returns the one table of rows, built on the first call as a function-local static and handed out
// by reference on every later call. Rows marked Offered::locally are left out of
// request_key_owners; each row's fields also feed request_help.
const std::vector<RequestRow> &request_table() {
    // The rows use designated initializers, so within a row the fields must follow the order
    // RequestRow declares them in, or the table will not compile. Fields a row leaves out keep
    // their defaults. The row order here is the order for_each_operation visits them in.
    static const std::vector<RequestRow> rows = {
        {.name = "set_mode", .handler = takes_struct<&invalid::set_mode>,
         .summary = "Makes the server strict or lenient towards invalid requests.",
         .keys = {required("mode")}, .others = kOthersIgnored},
        {.name = "_port", .handler = property_of<&process::read_port, &process::write_port>,
         .offered = Offered::locally},
        {.name = "__init__", .handler = &process::construct, .offered = Offered::locally},
        {.name = "register_client", .handler = plain<&clients::register_client>,
         .logged = Logged::yes,
         .summary = "Registers the client process (clienthost, pid) under its parent client.",
         .takes = Takes::plain,
         .keys = keys(kIdentityRead, {read_required("parenthost"), read_required("parentpid")})},
        {.name = "_error_msg", .handler = &invalid::error_msg_method, .offered = Offered::locally},
        {.name = "_is_ancestor", .handler = method<&teardown::is_ancestor, "elt1", "elt2">,
         .offered = Offered::locally},
        {.name = "_is_descendant", .handler = method<&teardown::is_descendant, "elt1", "elt2">,
         .offered = Offered::locally},
        {.name = "_handle_unexpected_stop", .handler = &teardown::handle_unexpected_stop_method,
         .offered = Offered::locally},
        {.name = "stop_client", .handler = plain<&teardown::stop_client>,
         .summary = "Closes the contexts of the client and of its clients.", .takes = Takes::plain,
         .keys = kIdentityRead},
        {.name = "_is_leaf_ctx", .handler = method<&teardown::is_leaf_ctx, "cur_ctx">,
         .offered = Offered::locally},
        {.name = "_stop_ctx", .handler = method<&teardown::stop_ctx, "ctx", "clienthost", "pid">,
         .offered = Offered::locally},
        {.name = "_handle_invalid_request", .handler = &invalid::handle_invalid_request_method,
         .offered = Offered::locally},
        {.name = "stop_open_contexts", .handler = ignores_struct<&teardown::stop_open_contexts>,
         .summary = "Closes every context that the registered clients left open, as errored.",
         .takes = Takes::ignored_struct, .others = kStructIgnored},
        {.name = "_stop_open_contexts", .handler = &teardown::stop_open_contexts_below_method,
         .offered = Offered::locally},
        {.name = "add_testscript_tavhandler",
         .handler = takes_struct<&handler_sections::add_testscript_tavhandler>,
         .logged = Logged::yes,
         .summary = "Declares a plan hook on the caller's test script.",
         .keys = keys(kIdentity, {element_key("name", kPlanHook, true),
                                  element_key("criteria", kPlanHook, true),
                                  defaulted("type", kPlanHook, "testcase")}),
         .others = kOthersIgnored,
         .needs = operation_in({"TestScript"}, "add testscript tavhandler")},
        {.name = "_start_infrahandlersection",
         .handler = &handler_sections::start_infrahandlersection_method,
         .offered = Offered::locally},
        {.name = "_stop_infrahandlersection",
         .handler = &handler_sections::stop_infrahandlersection_method, .logged = Logged::yes,
         .offered = Offered::locally},
        {.name = "set_result", .handler = takes_struct<&result_requests::set_result>,
         .logged = Logged::yes, .summary = "Records a result on the caller's current context.",
         .keys = keys(kIdentity, {result_key(false, "result")}),
         .others = kOthersIgnored,
         .needs = {.current_for = "set a result on"}},
        {.name = "get_summary", .handler = takes_struct<&lookups::get_summary>,
         .logged = Logged::yes,
         .summary = "The summary counters of the current testsuite or test script; zero "
                    "counters in any other context.",
         .keys = kIdentity, .others = kOthersIgnored, .changes_job = false},
        {.name = "get_summary_detail", .handler = takes_struct<&lookups::get_summary_detail>,
         .summary = "The summary counters of the testsuite, counted from its test scripts.",
         .keys = kIdentity, .others = kOthersIgnored,
         .needs = {.field = "summary", .refusal = Refusal::nil}, .changes_job = false},
        {.name = "_get_section", .handler = method<&records::get_section, "obj">,
         .offered = Offered::locally},
        {.name = "get_summary_test", .handler = ignores_struct<&records::get_summary_test>,
         .summary = "The summary records of every test script of the job.",
         .takes = Takes::ignored_struct, .others = kStructIgnored, .changes_job = false},
        {.name = "_summary_information",
         .handler = method<&records::summary_information, "obj">, .offered = Offered::locally},
        {.name = "get_rerun_info", .handler = ignores_struct<&records::get_rerun_info>,
         .summary = "The rerun information of the job's test scripts.",
         .takes = Takes::ignored_struct, .others = kStructIgnored, .changes_job = false},
        {.name = "set_runinfo", .handler = takes_struct<&info::set_runinfo>,
         .logged = Logged::yes,
         .summary = "Adds run information to the caller's current context.", .keys = kIdentity,
         .others = kToRunInfo,
         .needs = {.classes = {"TavHandler"}, .field = "runinfo",
                   .refusal = Refusal::invalid_request, .invalid = &kNoRuninfo}},
        {.name = "set_initinfo", .handler = takes_struct<&info::set_initinfo>,
         .logged = Logged::yes, .summary = "Sets init information of the caller's current context.",
         .keys = kIdentity,
         .others = "The whole struct goes to the init info of the current context.",
         .needs = {.field = "initinfo", .refusal = Refusal::invalid_request,
                   .invalid = &kNoInitinfo, .also = kNoInitFields}},
        {.name = "set_ancestor_initinfo", .handler = takes_struct<&info::set_ancestor_initinfo>,
         .logged = Logged::yes, .summary = "Sets init information of an enclosing context.",
         .keys = keys(kIdentity, {{.name = "generations", .kind = "int", .checked = false,
                                   .absent = 1L}}),
         .others = "The rest of the struct goes to the init info of the context that many "
                   "levels up.",
         .needs = {.field = "initinfo", .refusal = Refusal::invalid_request,
                   .invalid = &kNoInitinfo, .tested = &info::kAncestorContext,
                   .also = std::string(kNoInitFields) +
                           " A walk past the empty link above a context without a parent (the "
                           "testsuite, the clean phase) fails with fault 1 too, and so does any "
                           "level above 0 without a current context."}},
        {.name = "set_summary", .handler = takes_struct<&lookups::set_summary>,
         .logged = Logged::yes,
         .summary = "Sets summary counters of the testsuite or test script.", .keys = kIdentity,
         .others = "The whole struct goes to the summary counters of the current context.",
         .needs = operation_in({"TestSuite", "TestScript"}, " set summary ")},
        {.name = "print_client_tree", .handler = ignores_struct<&clients::print_client_tree>,
         .summary = "Prints the client tree to the server process's standard output.",
         .takes = Takes::ignored_struct, .others = kStructIgnored, .changes_job = false},
        {.name = "set_sectiontype", .handler = takes_struct<&result_requests::set_sectiontype>,
         .summary = "Marks sections as unit tests, whose results count.",
         .keys = keys(kIdentity, {required("unittest", "bool")}), .others = kOthersIgnored,
         .needs = {.registered = true}},
        {.name = "generate_diagnostics_report",
         .handler = takes_struct<&outlines::generate_diagnostics_report>,
         .summary = "The testsuite facts and its test scripts with their diagnostics.",
         .keys = kIdentity, .others = kOthersIgnored,
         .needs = operation_in({"TestSuite"}, " generate diagnostics report "),
         .changes_job = false},
        {.name = "generate_script_report",
         .handler = takes_struct<&outlines::generate_script_report>,
         .summary = "The outline of the job execution's test scripts.", .keys = kIdentity,
         .others = kOthersIgnored, .needs = {.classes = {"BatchRun"}, .refusal = Refusal::nil},
         .changes_job = false},
        {.name = "generate_resultsdetails_dom",
         .handler = plain<&reports::generate_resultsdetails_dom>,
         .summary = "The details report as an element tree, for the server's local owner.",
         .takes = Takes::plain, .keys = {read_only(kPid, true)}, .changes_job = false},
        {.name = "generate_resultsdetails",
         .handler = plain<&reports::generate_resultsdetails>,
         .summary = "The text of the details report.", .takes = Takes::plain,
         .keys = {read_only(kPid, true)}, .changes_job = false},
        {.name = "generate_resultssummary", .handler = plain<&reports::generate_resultssummary>,
         .summary = "The text of the summary report.", .takes = Takes::plain, .changes_job = false},
        {.name = "generate_html_logs", .handler = takes_struct<&log_view::generate_html_logs>,
         .logged = Logged::yes,
         .summary = "Writes the log view page of the testsuite to a file.",
         .keys = keys(kIdentity, {required("file")}), .others = kOthersIgnored,
         .needs = {.classes = {"TestSuite"}, .refusal = Refusal::by_handler,
                   .otherwise = "without a current context it answers nil and writes nothing, "
                                "and any other context fails with fault 1"}, .changes_job = false},
        {.name = "generate_xml_reports", .handler = takes_struct<&reports::generate_xml_reports>,
         .logged = Logged::yes,
         .summary = "Writes ResultsDetails.xml and ResultsSummary.xml into the logs directory.",
         .keys = kIdentity, .others = kOthersIgnored, .changes_job = false},
        {.name = "generate_xunit", .handler = takes_struct<&xunit::generate_xunit>,
         .logged = Logged::yes, .summary = "Writes xunit.xml and report.html into the logs directory.",
         .takes = Takes::optional_struct, .keys = {optional("quayhub_url")},
         .others = kOthersIgnored, .changes_job = false},
        {.name = "set_max", .handler = takes_struct<&switches::set_max>, .logged = Logged::yes,
         .summary = "Sets the testsuite's limits of errors and jobs.",
         .keys = {element_key("errors", kCeilingFields), element_key("jobs", kCeilingFields)},
         .others = kOthersIgnored},
        {.name = "_get_current_context",
         .handler = method<&clients::get_current_context, "clienthost", "pid">,
         .offered = Offered::locally},
        {.name = "_pop_context", .handler = method<&clients::pop_context, "clienthost", "pid">,
         .offered = Offered::locally},
        {.name = "_push_context",
         .handler = method<&clients::push_context, "ctx", "clienthost", "pid">,
         .offered = Offered::locally},
        {.name = "_print_context_stack", .handler = method<&clients::print_context_stack>,
         .offered = Offered::locally},
        {.name = "get_stack_size", .handler = ignores_struct<&clients::get_stack_size>,
         .summary = "The number of contexts open on the stacks of every registered client.",
         .takes = Takes::ignored_struct, .others = kStructIgnored, .changes_job = false},
        {.name = "start_server", .handler = method<&process::start_server>,
         .offered = Offered::locally},
        {.name = "port", .handler = property_of<&process::read_port>, .offered = Offered::locally},
        {.name = "host", .handler = property_of<&process::host>, .offered = Offered::locally},
        {.name = "pid", .handler = property_of<&process::pid>, .offered = Offered::locally},
        {.name = "terminate_server", .handler = method<&process::terminate_server>,
         .logged = Logged::yes, .offered = Offered::locally},
        {.name = "run_server", .handler = method<&process::run_server>, .logged = Logged::yes,
         .offered = Offered::locally},
        {.name = "test_connection", .handler = plain<&process::test_connection>,
         .summary = "True: the server answers.", .takes = Takes::plain, .changes_job = false},
        {.name = "log_file_contains", .handler = &lookups::log_file_contains_method,
         .summary = "Whether the server's log file holds the text msg.",
         .keys = {read_required("msg", "str")}, .others = kOthersIgnored, .changes_job = false},
        {.name = "_find_parent_testscript",
         .handler = method<&lookups::find_parent_testscript, "cur_ctx">,
         .offered = Offered::locally},
        {.name = "get_testsuite_info", .handler = ignores_struct<&lookups::get_testsuite_info>,
         .summary = "Information about the testsuite (an empty struct).",
         .takes = Takes::ignored_struct, .others = kStructIgnored, .changes_job = false},
        {.name = "get_results", .handler = ignores_struct<&records::get_results>,
         .summary = "The results of every testcase and subtest, by test script.",
         .takes = Takes::ignored_struct, .others = kStructIgnored, .changes_job = false},
        {.name = "get_held_requests", .handler = takes_struct<&journal::held_requests>,
         .summary = "How many requests that may change the job the server holds from the "
                    "caller (clienthost, pid), live or resumed from its journal, and which "
                    "requests count: {'held': count, 'requests': names}.",
         .keys = kIdentity, .others = kOthersIgnored, .changes_job = false},
        {.name = "set_raskelextra", .handler = takes_struct<&raskel_records::set_raskelextra>,
         .summary = "Sets custom test-management fields of the testcase or subtest.",
         .keys = kIdentity, .others_kind = "str",
         .others = "The rest of the struct goes to the custom fields of the current context, "
                   "each value upper-cased.",
         .needs = operation_in({"CoreTrialOutcome"}, " set custom raskel attributes "),
         .test_management = true},
        {.name = "set_raskel", .handler = takes_struct<&raskel_records::set_raskel>,
         .summary = "Sets the testsuite's test-management block.", .keys = kIdentity,
         .others = "The rest of the struct goes to the testsuite's test-management block.",
         .needs = {.classes = {"TestSuite"}, .refusal = Refusal::by_handler, .or_inside = true,
                   .otherwise = "any other is an invalid request",
                   .also = "The clean phase has no parent link: it lies inside no context."},
         .test_management = true},
        // Importer options and extra named values may carry credentials: the
        // request's log record hides their values.
        {.name = "generate_raskel_report",
         .handler = takes_struct<&raskel_records::generate_raskel_report>, .logged = Logged::yes,
         .summary = "Writes the test-management results file and, when asked, uploads it.",
         .takes = Takes::optional_struct,
         .keys = {read_only(kClienthost, false), read_only(kPid, false),
                  {.name = "filename", .kind = "str", .checked = false, .absent = "raskel"},
                  read("post", "any", &raskel_records::kNoPost),
                  read("dns", "any", &raskel_records::kConfiguredDns),
                  read("raskel_user", "any", &raskel_records::kSubmitter),
                  read("norix_commands_file"), read("folder"), read("config_id"),
                  {.name = "importer_options", .kind = "any", .checked = false,
                   .secret = true}},
         .others = "Other keys go to the importer as named values; the log record hides "
                   "their values, and those of importer_options.",
         .test_management = true, .changes_job = false},
        {.name = "generate_raskel_results",
         .handler = plain<&raskel_records::generate_raskel_results>,
         .summary = "The test-management records of the job, for the server's local owner.",
         .takes = Takes::plain, .test_management = true, .changes_job = false},
        {.name = "get_raskel_resultrecord",
         .handler = plain<&raskel_records::get_raskel_resultrecord>,
         .summary = "The test-management record of a testcase or subtest, for the local owner.",
         .takes = Takes::plain, .keys = {read_required("test")}, .test_management = true,
         .changes_job = false},
        // The dispatch table of the XML-RPC server: exactly the public requests.
        {.name = "_dispatch", .handler = method<&process::dispatch, "method", "params">,
         .offered = Offered::locally},
        {.name = "_listMethods", .handler = method<&process::list_methods>,
         .offered = Offered::locally},
        {.name = "_methodHelp", .handler = method<&process::method_help, "method">,
         .offered = Offered::locally},
    };
    // The reference stays valid for the rest of the program because the vector is static, so
    // callers may keep it.
    return rows;
}

// Hands every operation to add: first each row of request_table, then the rows the sub-tables
// supply, in the fixed order below. Every row, including the sub-tables' rows, passes through
// checked_add, so check_declared_kinds runs on it before add sees it.
void for_each_operation(const AddOperation &add) {
    // Each row's kinds that elements declare are read before its help is made.
    AddOperation checked_add = [&add](const RequestRow &row, nb::object operation) {
        // If this throws, add is not called for that row and the rest of the walk stops.
        row.check_declared_kinds();
        // add is captured by reference. That holds only because checked_add is used within this
        // call and never outlives it.
        add(row, std::move(operation));
    };
    // Each row's handler is called with the row itself to make the object that is registered under
    // the row's name. Every caller of for_each_operation therefore builds all handler objects,
    // even callers that ignore them.
    for (const RequestRow &row : request_table()) checked_add(row, row.handler(row));
    // The sub-tables add their own rows through the same wrapper, so their kinds are checked just
    // like the main table's.
    add_kind_requests(checked_add);
    attributes::add_requests(checked_add);
    info::add_entry_requests(checked_add);
    switches::add_requests(checked_add);
    lookups::add_result_requests(checked_add);
}

namespace {

// Appends (name, owner) for `key` and the keys inside it to `owners`.
void append_owners(nb::list &owners, const Key &key, const std::string &prefix = "") {
    // The name is the dotted path from the outermost key, for example "a" and then "a.b" for a key
    // b inside a.
    std::string name = prefix + key.name;
    // Each entry is a (path, owner) tuple. The owner is the class text of the declaring element,
    // or None when declared_by is null.
    owners.append(nb::make_tuple(nb::str(name.c_str(), name.size()),
                                 key.declared_by ? nb::object(nb::str(key.declared_by->cls))
                                                 : nb::none()));
    // Recursion goes into an inner shape of named keys, so a deeper key comes out as "a.b.c". A
    // pair-shaped inner shape adds no entries of its own, so only the outer key is listed.
    if (key.inner && !key.inner->pairs)
        for (const Key &inner : key.inner->keys) append_owners(owners, inner, name + ".");
}

}  // namespace

// Maps each over-the-wire request's name, from the main table and the sub-tables alike, to a list
// of (key path, owner) tuples in key order. A row with no keys gets an empty list.
nb::dict request_key_owners() {
    nb::dict table;
    // The handler object is not used here; the lambda needs only the row.
    for_each_operation([&table](const RequestRow &row, nb::object) {
        // Rows whose offered is anything but over_wire are skipped, and that includes the rows
        // marked locally in the main table.
        if (row.offered != Offered::over_wire) return;
        nb::list owners;
        for (const Key &key : row.keys) append_owners(owners, key);
        // Assignment by name means a later row with the same name would replace an earlier row's
        // list.
        table[row.name] = owners;
    });
    return table;
}

namespace {

// The call form of a request: its name and what it takes.
std::string signature(const RequestRow &row) {
    // For generate_xunit, which takes an optional struct, this gives
    // "generate_xunit(struct=None)". A plain request with no keys, such as
    // generate_resultssummary, gives "generate_resultssummary()".
    std::string text = std::string(row.name) + "(";
    switch (row.takes) {
    // A struct the request ignores is still written as "struct", because the caller must still
    // pass one.
    case Takes::struct_:
    case Takes::ignored_struct: text += "struct"; break;
    case Takes::optional_struct: text += "struct=None"; break;
    case Takes::plain:
        // For plain requests the key names become the positional parameters, in row order.
        for (const Key &key : row.keys) {
            // Only before the first name is the last character still '(', so every later name gets
            // a ", " separator.
            if (text.back() != '(') text += ", ";
            text += key.name;
        }
        break;
    }
    return text + ")";
}

// Whether a key must be given: always, never, or under its row's condition.
std::string requirement(const Key &key) {
    // required_with wins over required: a key with a condition is described by that condition,
    // whatever its required flag says.
    if (key.required_with)
        return std::string("required when the current context has the field ") +
               key.required_with;
    // A key with neither a condition nor required set is shown as optional.
    return key.required ? "required" : "optional";
}

// One key's line: its type, required or optional, its default, checked or
// read; then the lines of its inner shape.
std::string key_lines(const Key &key) {
    // Every key line is indented by two spaces under the struct or values heading that
    // request_help writes.
    std::string text =
        std::string("  ") + key.name + ": " + kind_of(key) + ", " + requirement(key);
    // The default sources are tested one after another, not as alternatives, so a key with more
    // than one set shows each default in turn. Text defaults are quoted; computed and numeric
    // defaults are not.
    if (key.fills) text += std::string(", default \"") + key.fills + "\"";
    if (key.computed) text += std::string(", default ") + key.computed->words;
    // absent is a variant. For generate_raskel_report's filename it holds the text "raskel", so ',
    // default "raskel"' is added.
    if (auto absent = std::get_if<const char *>(&key.absent))
        text += std::string(", default \"") + *absent + "\"";
    // For set_ancestor_initinfo's generations, absent holds the long 1. Since that key has checked
    // false, its line ends ", default 1, read".
    if (auto absent = std::get_if<long>(&key.absent))
        text += ", default " + std::to_string(*absent);
    // "checked" or "read" closes the key's own line; lines for any inner shape follow after it.
    text += key.checked ? ", checked" : ", read";
    if (!key.inner) return text;
    const std::vector<Key> &inner = key.inner->keys;
    // A pair shape is described from its first two inner keys, so it must declare at least two.
    // The shape produces a single indented line in the form name[i]: [first, second].
    if (key.inner->pairs)
        return text + "\n    " + key.name + "[i]: [" + inner[0].name + ", " + inner[1].name +
               "], a pair of texts";
    // Each part of a named inner shape gets its own line with kind and requirement, but no default
    // or checked word. Only one level is printed, unlike append_owners, which follows every level.
    for (const Key &part : inner)
        text += std::string("\n    ") + key.name + "." + part.name + ": " + kind_of(part) +
                ", " + requirement(part);
    return text;
}

// "a A, a B or a C".
std::string alternatives(const std::vector<const char *> &classes) {
    // For {"TestSuite", "TestScript"} this gives "a TestSuite or a TestScript". A single class
    // gives "a TestSuite", and an empty list gives an empty string, which needed_context relies
    // on.
    std::string text;
    for (size_t i = 0; i < classes.size(); ++i) {
        // " or " goes only before the last class; every other separator is ", ".
        if (i > 0) text += i + 1 == classes.size() ? " or " : ", ";
        text += std::string("a ") + classes[i];
    }
    return text;
}

// What becomes of the request in another context.
std::string refusal_words(const Needs &needs) {
    // Each phrase begins with "; " so it can follow the needed-context clause directly.
    switch (needs.refusal) {
    // get_summary_detail and generate_script_report use this, so their help says the request
    // answers nil outside the needed context.
    case Refusal::nil: return "; in any other it answers nil";
    case Refusal::by_handler: return std::string("; ") + needs.otherwise;
    // A request that closes a context, or that names a tag, is called an invalid stop; any other
    // is called an invalid start.
    case Refusal::by_road:
        return std::string("; any other is an invalid ") +
               (needs.closes || needs.tag ? "stop" : "start") +
               ", which in strict mode ends the client";
    // Refusal::invalid_request lands here, as do any values not listed above.
    default: return "; any other is an invalid request";
    }
}

// The context that the request needs, from its row; empty when it needs none.
std::string needed_context(const Needs &needs) {
    // The needs are tested in this order: no open context, then a tag, then the classes and field.
    // The first that applies decides the sentence.
    if (needs.none_open) return "Context: the caller has no open context" + refusal_words(needs) + ".";
    if (needs.tag)
        return std::string("Context: closes the caller's current context, which must be a ") +
               needs.tag + " context" + refusal_words(needs) + ".";
    // what collects the accepted contexts, starting from the class list.
    std::string what = alternatives(needs.classes);
    if (needs.or_inside) what += " or lie inside one by its parent links";
    // ", or " is added only when classes came first. set_runinfo gives "a TavHandler, or an
    // element with the field runinfo", while set_initinfo, which has no classes, gives just "an
    // element with the field initinfo".
    if (needs.field)
        what += (what.empty() ? "" : ", or ") + std::string("an element with the field ") +
                needs.field;
    // With no classes and no field there is no needed-context sentence. set_result is an example:
    // its help gets only the also_words text.
    if (what.empty()) return "";
    // The road tests the section among the classes (accepts_parent).
    if (needs.section) what += std::string(" (a TrialSegment only when ") + needs.section + ")";
    // A tested entry replaces the default subject. set_ancestor_initinfo uses it to name the
    // context some levels up instead of the current one.
    std::string subject = needs.tested ? needs.tested->words : "the caller's current context";
    // generate_script_report traces to "Context: the caller's current context must be a BatchRun;
    // in any other it answers nil."
    return (needs.closes ? "Context: closes the caller's current context, which must be "
                         : "Context: " + subject + " must be ") +
           what + refusal_words(needs) + ".";
}

// What else the context decides, in sentences.
std::string also_words(const Needs &needs) {
    // Only whether current_for is set matters here; its text is not used. Without it, the row's
    // also text is returned as it stands, possibly empty.
    if (!needs.current_for) return needs.also;
    // When current_for is set, kCurrentNeeded always comes first, and any also text follows after
    // a single space.
    return needs.also.empty() ? kCurrentNeeded : kCurrentNeeded + (" " + needs.also);
}

// The context line: what the request needs, then what else the context decides.
std::string context_line(const Needs &needs) {
    // The line is the needed-context sentence, then the extra sentences, either of which may be
    // empty.
    std::string line = needed_context(needs);
    std::string also = also_words(needs);
    if (also.empty()) return line;
    // When there is no needed-context sentence, the extra sentences carry the "Context: " prefix
    // themselves. For set_result this gives "Context: " followed by kCurrentNeeded. If both parts
    // are empty, the result is empty and request_help adds no context paragraph.
    return (line.empty() ? "Context: " : line + " ") + also;
}

}  // namespace

// Builds the help text from one row. It starts with the call form, then a blank line and the
// summary, then the key block, then the lines about other keys. The context paragraph comes last.
nb::str request_help(const RequestRow &row) {
    std::string text = signature(row) + "\n\n" + row.summary;
    if (!row.keys.empty()) {
        // The heading tells plain requests, whose keys are positional values, apart from requests
        // that take a struct.
        text += row.takes == Takes::plain ? "\n\nIts values, in order:" : "\n\nThe request struct:";
        for (const Key &key : row.keys) {
            text += '\n';
            text += key_lines(key);
        }
    }
    // The other-keys lines start a new paragraph only when no key lines come before them;
    // otherwise they follow the last key line directly.
    if (row.others_kind) {
        text += row.keys.empty() ? "\n\n" : "\n";
        text += std::string("Every other key's value must be ") + row.others_kind + ".";
    }
    // The others text also stays in the same paragraph as the others_kind line. set_raskelextra,
    // for example, gets the kind rule and then the text about where the remaining keys go, on
    // consecutive lines.
    if (row.others) {
        text += row.keys.empty() && !row.others_kind ? "\n\n" : "\n";
        text += row.others;
    }
    // The context paragraph is added only when context_line produced something, so rows with empty
    // needs end at their key or others lines.
    if (std::string context = context_line(row.needs); !context.empty()) text += "\n\n" + context;
    // The string is built from explicit data and length, so the whole text is copied as written.
    return nb::str(text.c_str(), text.size());
}

}  // namespace tavdriver
