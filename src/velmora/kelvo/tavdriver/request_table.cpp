// The request table and the help made from its rows.
#include "request_table.h"

#include <string>

namespace tavdriver {

namespace {

// A row whose whole call goes through the log wrapper (Logged::whole). A null summary leaves the
// help with only its argument block.
RequestRow logged(const char *name, const char *summary = nullptr) {
    return {.name = name, .logged = Logged::whole, .summary = summary};
}

// A row left unwrapped: logged keeps its default Logged::no, and every other member keeps its
// default.
RequestRow plain(const char *name, const char *summary = nullptr) {
    return {.name = name, .summary = summary};
}

// The text of a row's accepted kinds: a type's name, or names joined by "or".
std::string kinds_text(nb::handle kinds) {
    // A type object gives its __name__; for example, str gives "str".
    if (PyType_Check(kinds.ptr())) return nb::cast<std::string>(nb::getattr(kinds, "__name__"));
    // Anything that is not a type is iterated, so a tuple (str, dict) gives "str or dict". Nested
    // tuples are flattened by the recursion, an empty iterable gives "", and a value that is
    // neither a type nor iterable raises when iterated.
    std::string text;
    // The separator goes in only once text already holds a name, so " or " never leads or trails.
    for (nb::handle kind : kinds) text += (text.empty() ? "" : " or ") + kinds_text(kind);
    return text;
}

}  // namespace

// The function-local static is built on the first call only, with initialisation the language
// makes run once even under concurrent calls. The reference stays valid for the life of the
// process.
const std::vector<RequestRow> &request_table() {
    // Each row uses designated initializers, which must follow RequestRow's member order: name,
    // handler, logged, arguments, summary, shown, test_management. A row with .summary before
    // .logged would not compile. The rows built with logged() and plain() leave handler and
    // arguments at their defaults. Five rows, the set_raskel… and …raskel… requests at the end,
    // set test_management. Rows without a summary, such as the underscore operations, port or
    // run_server, give a help of their argument block alone.
    static const std::vector<RequestRow> rows = {
        plain("set_mode", "Makes the server strict or lenient towards invalid requests."),
        plain("_port"),
        plain("__init__"),
        logged("register_client",
               "Registers the client process (clienthost, pid) under its parent client."),
        plain("_error_msg"),
        plain("_is_ancestor"),
        plain("_is_descendant"),
        plain("_handle_unexpected_stop"),
        plain("stop_client", "Closes the contexts of the client and of its clients."),
        plain("_is_leaf_ctx"),
        plain("_stop_ctx"),
        logged("start_testsuite", "Opens the job's testsuite."),
        logged("stop_testsuite", "Closes the testsuite, the caller's current context."),
        logged("start_batchrun", "Opens the job execution in the testsuite."),
        plain("_handle_invalid_request"),
        plain("stop_open_contexts",
              "Closes every context that the registered clients left open, as errored."),
        plain("_stop_open_contexts"),
        logged("stop_batchrun",
               "Closes the job execution; num_tasks weighs the testsuite's summary."),
        logged("start_testscript", "Opens a test script in the job execution."),
        logged("stop_testscript", "Closes the test script, the caller's current context."),
        logged("start_testcase", "Opens a testcase in the caller's test script."),
        logged("stop_testcase", "Closes the testcase, with the result sent, if any."),
        logged("start_trialstage", "Opens a step in a section, a shared part or a step."),
        logged("stop_trialstage", "Closes the step; it keeps the result sent as it was sent."),
        logged("start_subtest", "Opens a subtest in the caller's testcase."),
        logged("stop_subtest", "Closes the subtest, with the result sent, if any."),
        logged("start_trialsegment", "Opens a section in a testcase or test script."),
        logged("start_commonsetup", "Opens the test script's common setup section."),
        logged("start_commonverify", "Opens the test script's common verify section."),
        logged("start_commoncleanup", "Opens the test script's common cleanup section."),
        logged("start_commonmodify", "Opens the test script's common modify section."),
        logged("stop_trialsegment", "Closes the section, with the result sent, if any."),
        logged("stop_commonsetup", "Closes the common setup section."),
        logged("stop_commonmodify", "Closes the common modify section."),
        logged("stop_commonverify", "Closes the common verify section."),
        logged("stop_commoncleanup", "Closes the common cleanup section."),
        logged("start_sharedpart", "Opens a shared part in a common section."),
        logged("stop_sharedpart", "Closes the shared part, with the result sent, if any."),
        logged("start_setuphandler", "Opens a setup handler section in the testsuite."),
        logged("stop_setuphandler", "Closes the setup handler section."),
        logged("start_prerunhandler", "Opens a pre-run handler section in the testsuite."),
        logged("stop_prerunhandler", "Closes the pre-run handler section."),
        logged("start_postrunhandler", "Opens a post-run handler section in the testsuite."),
        logged("stop_postrunhandler", "Closes the post-run handler section."),
        logged("start_reporthandler", "Opens the report handler section of the testsuite."),
        logged("stop_reporthandler", "Closes the report handler section."),
        logged("start_pretesthandler", "Opens a pre-test handler section in the test script."),
        logged("stop_pretesthandler", "Closes the pre-test handler section."),
        logged("start_posttesthandler", "Opens a post-test handler section in the test script."),
        logged("stop_posttesthandler", "Closes the post-test handler section."),
        logged("start_pretestcasehandler", "Opens a pre-testcase handler section in the testcase."),
        logged("stop_pretestcasehandler", "Closes the pre-testcase handler section."),
        logged("start_posttestcasehandler",
               "Opens a post-testcase handler section in the testcase."),
        logged("stop_posttestcasehandler", "Closes the post-testcase handler section."),
        logged("start_trialoutcomehandler",
               "Opens a testcase handler section in a testcase or subtest."),
        logged("stop_trialoutcomehandler", "Closes the testcase handler section."),
        logged("add_testscript_tavhandler", "Declares a plan hook on the caller's test script."),
        logged("start_tavhandler", "Opens a harness handler in a testcase, subtest or section."),
        logged("stop_tavhandler", "Closes the harness handler."),
        plain("start_clean", "Opens the testsuite's clean phase."),
        plain("stop_clean", "Closes the clean phase."),
        plain("_start_infrahandlersection"),
        logged("_stop_infrahandlersection"),
        logged("set_result", "Records a result on the caller's current context."),
        logged("get_summary", "The summary counters of the current testsuite or test script."),
        plain("get_summary_detail",
              "The summary counters of the testsuite, counted from its test scripts."),
        plain("_get_section"),
        plain("get_summary_test", "The summary records of every test script of the job."),
        plain("_summary_information"),
        plain("get_rerun_info", "The rerun information of the job's test scripts."),
        logged("set_attribute", "Hands attributes to the caller's current context."),
        logged("set_runinfo", "Adds run information to the caller's current context."),
        logged("set_initinfo", "Sets init information of the caller's current context."),
        logged("set_ancestor_initinfo", "Sets init information of an enclosing context."),
        logged("set_orvo", "Sets the testsuite's automation-tree block."),
        logged("add_orvo_packages", "Adds packages to the testsuite's automation-tree block."),
        logged("set_summary", "Sets summary counters of the testsuite or test script."),
        plain("print_client_tree", "Writes the client tree into the server log."),
        logged("add_checkpoint", "Adds a checkpoint to the caller's section."),
        logged("add_customentry", "Adds a custom entry to the current context's run info."),
        logged("abort", "Records an abort in the current context's run info."),
        logged("abort_testsuite", "Records the testsuite's abort."),
        logged("pause", "Records a pause in the current context's run info."),
        plain("unpause", "Records the end of a pause in the current context's run info."),
        plain("set_sectiontype", "Marks sections as unit tests, whose results count."),
        plain("generate_diagnostics_report",
              "The testsuite facts and its test scripts with their diagnostics."),
        plain("generate_script_report", "The outline of the job execution's test scripts."),
        plain("generate_resultsdetails_dom",
              "The details report as an element tree, for the server's local owner."),
        plain("generate_resultsdetails", "The text of the details report."),
        plain("generate_resultssummary", "The text of the summary report."),
        logged("generate_html_logs", "Writes the log view page of the testsuite to a file."),
        logged("generate_xml_reports",
               "Writes ResultsDetails.xml and ResultsSummary.xml into the logs directory."),
        logged("generate_xunit", "Writes xunit.xml and report.html into the logs directory."),
        logged("enable_rerun", "Switches the rerun report on."),
        logged("disable_rerun", "Switches the rerun report off."),
        logged("enable_uniquetid", "Asks for unique testcase ids."),
        logged("disable_uniquetid", "Allows repeated testcase ids."),
        logged("enable_sort", "Sorts the reports."),
        logged("disable_sort", "Keeps the reports in arrival order."),
        logged("enable_outofrange", "Reports values out of range."),
        logged("disable_outofrange", "Does not report values out of range."),
        logged("enable_uniquesuites", "Asks for unique suites."),
        logged("disable_uniquesuites", "Allows repeated suites."),
        logged("enable_alignment", "Switches the alignment fault watch on."),
        logged("disable_alignment", "Switches the alignment fault watch off."),
        logged("enable_traceback", "Switches the traceback fault watch on."),
        logged("disable_traceback", "Switches the traceback fault watch off."),
        logged("disable_count_common_result_summary",
               "Stops counting common sections' results in the summaries."),
        logged("set_max", "Sets the testsuite's limits of errors and jobs."),
        plain("_get_current_context"),
        plain("_pop_context"),
        plain("_push_context"),
        plain("_print_context_stack"),
        plain("get_stack_size", "The number of contexts open for the caller."),
        plain("start_server"),
        plain("port"),
        plain("host"),
        plain("pid"),
        logged("terminate_server"),
        logged("run_server"),
        plain("test_connection", "True: the server answers."),
        plain("log_file_contains", "Whether the server's log file holds the text msg."),
        logged("get_tc_result", "The result of a testcase of the caller's test script."),
        logged("get_subtc_result", "The result of a subtest of a testcase of the test script."),
        plain("_find_parent_testscript"),
        plain("get_testsuite_info", "Information about the testsuite (an empty struct)."),
        plain("get_results", "The results of every testcase and subtest, by test script."),
        {.name = "set_raskelextra",
         .summary = "Sets custom test-management fields of the testcase or subtest.",
         .test_management = true},
        {.name = "set_raskel", .summary = "Sets the testsuite's test-management block.",
         .test_management = true},
        // Importer options and extra named values may carry credentials: the
        // request's log record shows only the values of the keys below.
        {.name = "generate_raskel_report",
         .logged = Logged::showing,
         .summary = "Writes the test-management results file and, when asked, uploads it.",
         .shown = {"clienthost", "pid", "filename", "post", "dns", "raskel_user",
                   "norix_commands_file", "folder", "config_id"},
         .test_management = true},
        {.name = "generate_raskel_results",
         .summary = "The test-management records of the job, for the server's local owner.",
         .test_management = true},
        {.name = "get_raskel_resultrecord",
         .summary = "The test-management record of a testcase or subtest, for the local owner.",
         .test_management = true},
    };
    // Returns a const reference, so callers read the one shared table and cannot reorder it.
    return rows;
}

// Builds the help text, for example for a summary "Opens the job's testsuite." and a table holding
// one row ("pid", true, str): "Opens the job's testsuite.\n\nThe request struct:\n  pid: str,
// required". Each argument row is read by index as name, mandatory flag and kinds, the order in
// which rows() hands them to kelvo::row.
nb::str request_help(const RequestRow &row, nb::handle arguments) {
    // A null summary becomes an empty text, since building a std::string from a null pointer is
    // undefined.
    std::string text = row.summary ? row.summary : "";
    // A null handle means the request has no table, and an empty table likewise adds nothing, so
    // such a request's help is its summary alone.
    if (arguments.is_valid() && nb::len(arguments) > 0) {
        text += "\n\nThe request struct:";
        for (nb::handle argument : arguments) {
            // kelvo::truthy reads the mandatory flag's truth value, and kinds_text turns the third
            // item into names joined by "or".
            text += "\n  " + nb::cast<std::string>(argument[0]) + ": " +
                    kinds_text(argument[2]) +
                    (kelvo::truthy(argument[1]) ? ", required" : ", optional");
        }
    }
    // Passing the size makes the Python text take the std::string's exact length.
    return nb::str(text.c_str(), text.size());
}

}  // namespace tavdriver
