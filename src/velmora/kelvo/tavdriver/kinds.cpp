// The table of context kinds.
#include "kinds.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tavdriver {

namespace {

// --- Argument rows that several kinds share ---------------------------------

nb::handle client_and_result_rows() {
    // Stop rows for sections, shared parts and commonSetup: pid and clienthost must be sent, and a
    // result may come as a dict.
    return rows({required("pid"), required("clienthost"), optional("result", "dict")});
}
// Start rows of the setupHandler section and both rows of Clean: the client's identity, with a log
// file path that may be left out.
nb::handle client_and_logfile_rows() {
    return rows({required("pid"), required("clienthost"), optional("logfilepath")});
}
// Stop rows of the setupHandler, posttestcaseHandler and trialoutcomeHandler sections, which name
// the client by pid alone.
nb::handle pid_only() { return rows({required("pid")}); }
// Names clienthost before pid, the reverse of the other rows; it is the stop row of the prerun,
// postrun, report and pretest handler sections.
nb::handle host_pid() { return rows({required("clienthost"), required("pid")}); }
// Start rows of the handler sections that a client opens under a name: prerun, report, pretest,
// posttest, pretestcase and trialoutcome.
nb::handle named_handler_start() {
    return rows({required("pid"), required("clienthost"), required("name"),
                 optional("logfilepath")});
}
// Start rows of commonSetup, commonVerify and commonModify; commonCleanup has its own, which takes
// extra and no name, module or path.
nb::handle common_start_rows() {
    return rows({required("logfilepath"), required("pid"), required("clienthost"),
                 optional("name"), optional("module"), optional("description"),
                 optional("path")});
}

// --- Parent tests of sections ------------------------------------------------

// A section that shared parts may open in: a common section.
bool shared_part_parent(nb::handle section) {
    // Reads SharedPart.valid_parents and looks up the tag that the section's get_tag() returns.
    // accepts_parent calls it only for a context that is a TrialSegment.
    return kelvo::is_listed(nb::getattr(globals("SharedPart"), "valid_parents"),
                            section.attr("get_tag")());
}

// A section that steps may open in: any but a common section.
bool step_parent(nb::handle section) {
    // True unless the section's `tag` attribute (not get_tag()) is among
    // TrialSegment.common_section_tags, so a step may open in a testcase's section but not in a
    // common one.
    return !kelvo::is_listed(nb::getattr(globals("TrialSegment"), "common_section_tags"),
                             nb::getattr(section, "tag"));
}

// --- Rows of the kinds with many siblings ------------------------------------

ContextKind handler_section(ContextKind kind) {
    // Sets the fields that every handler section shares, over any value the caller gave them; the
    // caller supplies tags, request names, rows, parents and where the handler is kept.
    kind.cls = "InfraHandlerSection";
    kind.opened_by = kind.closed_by = Road::handler_section;
    kind.leaf = true;
    kind.teardown = Teardown::handler_section;
    return kind;
}

// Every common section opens under a TestScript, and `common` is what makes common_kinds,
// script_lists and check_common_sections take it in; any parents the caller gave are replaced.
ContextKind common_section(ContextKind kind) {
    kind.cls = "TrialSegment";
    kind.opened_by = kind.closed_by = Road::common_section;
    kind.parents = {.classes = {"TestScript"}};
    kind.common = true;
    return kind;
}

// A testcase, subtest or section closes with the result sent and its log file.
constexpr Closing kWithResult = {.result = StopResult::set_result, .logfile = true};

}  // namespace

// Built once, on the first call, and kept for the program's life, so common_kinds and
// ranked_classes may hold pointers into it. The order of the rows matters: kind_of_tag returns the
// first row with a tag, and the common sections' order here becomes the order of script_lists.
const std::vector<ContextKind> &context_kinds() {
    // Ranks 1 to 7 run TestSuite, BatchRun, TestScript, TrialOutcome, ChildTrialOutcome,
    // TrialSegment, SharedPart; ranked_classes skips the rows without a positive rank.
    static const std::vector<ContextKind> kinds = {
        {.cls = "TestSuite", .tags = {"testsuite"}, .start = "start_testsuite",
         .stop = "stop_testsuite",
         .start_rows = rows({required("name"), required("submitter"), required("user"),
                             required("archivefile"), required("pid"), required("clienthost")}),
         .stop_rows = identity_rows(), .closing = {.pop_first = true}, .rank = 1},
        {.cls = "BatchRun", .tags = {"batchrun"}, .start = "start_batchrun",
         .stop = "stop_batchrun", .start_rows = identity_rows(), .stop_rows = identity_rows(),
         .parents = {.classes = {"TestSuite"}},
         .closing = {.pop_first = true, .before_stop = &contexts::weigh_batchrun}, .rank = 2},
        // taskid and logging default to "".
        {.cls = "TestScript", .tags = {"testscript"}, .start = "start_testscript",
         .stop = "stop_testscript",
         .start_rows = rows({required("pid"), required("clienthost"), required("logfilepath"),
                             optional("taskid"), optional("logging")}),
         .stop_rows = identity_rows(), .parents = {.classes = {"BatchRun"}}, .rank = 3},
        {.cls = "TrialOutcome", .tags = {"testcase"}, .start = "start_testcase",
         .stop = "stop_testcase", .opened_by = Road::container,
         .start_rows = rows({required("tcid"), required("logfilepath"), required("pid"),
                             required("clienthost"), optional("variance"), optional("name"),
                             optional("xref", "dict"), optional("id", "dict"),
                             optional("description")}),
         .stop_rows = identity_rows(), .parents = {.classes = {"TestScript"}},
         .container = {.id_key = "tcid", .lookup = "get_testcase", .add = "add_testcase",
                       .name_defaults_to_id = true},
         .closing = kWithResult, .rank = 4},
        {.cls = "ChildTrialOutcome", .tags = {"subtest"}, .start = "start_subtest",
         .stop = "stop_subtest", .opened_by = Road::container,
         .start_rows = rows({required("subtcid"), required("pid"), required("clienthost"),
                             required("logfilepath"), optional("variance"), optional("name"),
                             optional("xref", "dict"), optional("id", "dict"),
                             optional("module"), optional("description"), optional("path")}),
         .stop_rows = identity_rows(), .parents = {.classes = {"TrialOutcome"}},
         .container = {.id_key = "subtcid", .lookup = "get_subtest", .add = "add_subtest",
                       .name_defaults_to_id = true, .on_duplicate = OnDuplicate::warning_only},
         .closing = kWithResult, .rank = 5},
        // Setup and cleanup sections of testcases close like any section.
        {.cls = "TrialSegment", .tags = {"section", "setup", "cleanup"},
         .start = "start_trialsegment", .stop = "stop_trialsegment", .opened_by = Road::container,
         .start_rows = rows({required("sectionid"), required("logfilepath"), required("pid"),
                             required("clienthost"), optional("extra", "dict"),
                             optional("description")}),
         .stop_rows = client_and_result_rows(),
         .parents = {.classes = {"CoreTrialOutcome", "TestScript"}},
         .container = {.id_key = "sectionid", .lookup = "get_trialsegment",
                       .add = "add_trialsegment", .add_may_refuse = true},
         .closing = kWithResult, .rank = 6},
        common_section({.tags = {"commonSetup"}, .start = "start_commonsetup",
                        .stop = "stop_commonsetup", .start_rows = common_start_rows(),
                        .stop_rows = client_and_result_rows(),
                        .description_as_attribute = true, .counted = true}),
        common_section({.tags = {"commonVerify"}, .start = "start_commonverify",
                        .stop = "stop_commonverify", .start_rows = common_start_rows(),
                        .stop_rows = identity_rows(), .counted = true}),
        common_section({.tags = {"commonModify"}, .start = "start_commonmodify",
                        .stop = "stop_commonmodify", .start_rows = common_start_rows(),
                        .stop_rows = identity_rows()}),
        common_section({.tags = {"commonCleanup"}, .start = "start_commoncleanup",
                        .stop = "stop_commoncleanup",
                        .start_rows = rows({required("logfilepath"), required("pid"),
                                            required("clienthost"), optional("extra", "dict"),
                                            optional("description")}),
                        .stop_rows = identity_rows(), .counted = true, .after_testcases = true}),
        // A shared part without a path of its own logs into its section's file.
        {.cls = "SharedPart", .tags = {"subSection"}, .start = "start_sharedpart",
         .stop = "stop_sharedpart", .opened_by = Road::container,
         .start_rows = rows({required("pid"), required("clienthost"), optional("logfilepath"),
                             optional("variance"), required("name"), optional("xref", "dict"),
                             optional("id", "dict"), optional("module"),
                             optional("description"), optional("path")}),
         .stop_rows = client_and_result_rows(),
         .parents = {.classes = {"TrialSegment"}, .section_test = &shared_part_parent},
         .container = {.id_key = "name", .lookup = "get_sharedpart", .add = "add_sharedpart",
                       .parent_before_logfile = true, .logfile = LogFile::or_section},
         .closing = kWithResult, .rank = 7},
        // A step keeps the result sent with its stop as it was sent, uncounted.
        {.cls = "TrialStage", .tags = {"step"}, .start = "start_trialstage",
         .stop = "stop_trialstage", .opened_by = Road::container,
         .start_rows = rows({required("id"), required("index"), required("logfilepath"),
                             required("name"), required("continue_", "bool")}),
         .stop_rows = identity_rows(),
         .parents = {.classes = {"TrialSegment", "SharedPart", "TrialStage"},
                     .section_test = &step_parent},
         .container = {.id_key = "id", .lookup = "get_trialstage", .add = "add_trialstage"},
         .closing = {.result = StopResult::own_element, .logfile = true},
         .teardown = Teardown::left_open},
        {.cls = "TavHandler", .tags = {"tavhandler"}, .start = "start_tavhandler",
         .stop = "stop_tavhandler",
         .start_rows = rows({required("pid"), required("clienthost"), required("name"),
                             optional("condition")}),
         .stop_rows = identity_rows(),
         .parents = {.classes = {"CoreTrialOutcome", "TrialSegment"}}, .leaf = true},
        handler_section({.tags = {"setupHandler"}, .start = "start_setuphandler",
                         .stop = "stop_setuphandler",
                         .start_rows = client_and_logfile_rows(),
                         .stop_rows = pid_only(), .parents = {.classes = {"TestSuite"}},
                         .handler = {.kept_in = "setuphandlers", .read_without_row = {"name"}}}),
        handler_section({.tags = {"prerunHandler"}, .start = "start_prerunhandler",
                         .stop = "stop_prerunhandler", .start_rows = named_handler_start(),
                         .stop_rows = host_pid(), .parents = {.classes = {"TestSuite"}},
                         .handler = {.kept_in = "prerunhandlers"}}),
        handler_section({.tags = {"postrunHandler"}, .start = "start_postrunhandler",
                         .stop = "stop_postrunhandler", .start_rows = identity_rows(),
                         .stop_rows = host_pid(), .parents = {.classes = {"TestSuite"}},
                         .handler = {.kept_in = "postrunhandlers",
                                     .read_without_row = {"name", "logfilepath"}}}),
        handler_section({.tags = {"reportHandler"}, .start = "start_reporthandler",
                         .stop = "stop_reporthandler", .start_rows = named_handler_start(),
                         .stop_rows = host_pid(), .parents = {.classes = {"TestSuite"}},
                         .handler = {.kept_in = "reporthandler", .single_slot = true}}),
        handler_section({.tags = {"pretestHandler"}, .start = "start_pretesthandler",
                         .stop = "stop_pretesthandler", .start_rows = named_handler_start(),
                         .stop_rows = host_pid(), .parents = {.classes = {"TestScript"}},
                         .handler = {.kept_in = "pretesthandlers"}}),
        handler_section({.tags = {"posttestHandler"}, .start = "start_posttesthandler",
                         .stop = "stop_posttesthandler", .start_rows = named_handler_start(),
                         .stop_rows = identity_rows(), .parents = {.classes = {"TestScript"}},
                         .handler = {.kept_in = "posttesthandlers"}}),
        handler_section({.tags = {"pretestcaseHandler"}, .start = "start_pretestcasehandler",
                         .stop = "stop_pretestcasehandler", .start_rows = named_handler_start(),
                         .stop_rows = identity_rows(), .parents = {.classes = {"TrialOutcome"}},
                         .handler = {.kept_in = "pretestcasehandlers"}}),
        handler_section({.tags = {"posttestcaseHandler"}, .start = "start_posttestcasehandler",
                         .stop = "stop_posttestcasehandler", .start_rows = rows({}),
                         .stop_rows = pid_only(), .parents = {.classes = {"TrialOutcome"}},
                         .handler = {.kept_in = "posttestcasehandlers",
                                     .read_without_row = {"clienthost", "pid", "name",
                                                          "logfilepath"}}}),
        handler_section({.tags = {"trialoutcomeHandler"}, .start = "start_trialoutcomehandler",
                         .stop = "stop_trialoutcomehandler", .start_rows = named_handler_start(),
                         .stop_rows = pid_only(), .parents = {.classes = {"CoreTrialOutcome"}},
                         .handler = {.kept_in = "trialoutcomehandlers"}}),
        {.cls = "Clean", .tags = {"clean"}, .start = "start_clean", .stop = "stop_clean",
         .start_rows = client_and_logfile_rows(), .stop_rows = client_and_logfile_rows(),
         .parents = {.classes = {"TestSuite"}}, .leaf = true},
    };
    return kinds;
}

// Compares by the text of each tag, not by pointer, scanning the rows in order; "setup" and
// "cleanup" both give the TrialSegment row.
const ContextKind &kind_of_tag(const char *tag) {
    for (const ContextKind &kind : context_kinds())
        for (const char *own : kind.tags)
            if (std::string(own) == tag) return kind;
    // A tag that no row holds is a mistake in the program, not in a request, so it raises
    // logic_error rather than a Python error.
    throw std::logic_error(std::string("no context kind goes by the tag ") + tag);
}

// The first listed class that `ctx` is decides the answer. The section test is asked only when the
// kind has one and `ctx` is a TrialSegment. Example: a step whose context is a TrialSegment tagged
// commonSetup fails step_parent and is refused.
bool accepts_parent(const ContextKind &kind, nb::handle ctx) {
    for (const char *cls : kind.parents.classes) {
        if (!is_a(ctx, cls)) continue;
        return !kind.parents.section_test || !is_a(ctx, "TrialSegment") ||
               kind.parents.section_test(ctx);
    }
    // No listed class matched; a kind with no parent classes, such as TestSuite, is accepted under
    // no context.
    return false;
}

// Gives a list whose index is the rank: index 0 holds None and index n the class of rank n. With
// the table's ranks 1 to 7, element 4 is TrialOutcome. The class objects are looked up in the
// module's globals on each call.
nb::list ranked_classes() {
    std::vector<const ContextKind *> ranked;
    for (const ContextKind &kind : context_kinds())
        if (kind.rank > 0) ranked.push_back(&kind);
    // std::sort is not stable, so two rows of equal rank would come out in no fixed order.
    std::sort(ranked.begin(), ranked.end(),
              [](const ContextKind *a, const ContextKind *b) { return a->rank < b->rank; });
    nb::list classes;
    classes.append(nb::none());
    for (const ContextKind *kind : ranked) classes.append(globals(kind->cls));
    return classes;
}

// Pointers into context_kinds' static table, collected once; they keep the table's order:
// commonSetup, commonVerify, commonModify, commonCleanup.
const std::vector<const ContextKind *> &common_kinds() {
    static const std::vector<const ContextKind *> common = [] {
        std::vector<const ContextKind *> rows;
        for (const ContextKind &kind : context_kinds())
            if (kind.common) rows.push_back(&kind);
        return rows;
    }();
    return common;
}

// Uses each common kind's first tag. With the table as it stands the result is commonSetup,
// commonVerify, commonModify, testcases, commonCleanup: kinds marked after_testcases follow the
// "testcases" entry, the others precede it, each group in table order.
const std::vector<const char *> &script_lists() {
    static const std::vector<const char *> lists = [] {
        std::vector<const char *> before, after;
        for (const ContextKind *kind : common_kinds())
            (kind->after_testcases ? after : before).push_back(kind->tags[0]);
        before.push_back("testcases");
        before.insert(before.end(), after.begin(), after.end());
        return before;
    }();
    return lists;
}

// Builds a tuple of the common kinds' first tags and compares it by Python equality with the test
// script's COMMON_SECTIONS. A match needs the same strings in the same order, and a tuple, since a
// list never equals a tuple. A mismatch raises logic_error.
void check_common_sections() {
    nb::list tags;
    for (const ContextKind *kind : common_kinds()) tags.append(kind->tags[0]);
    nb::object accepted = kelvo::import_attr("velmora.kelvo.testscript", "COMMON_SECTIONS");
    if (!nb::tuple(tags).equal(accepted))
        throw std::logic_error("the driver's common sections differ from the test script's");
}

}  // namespace tavdriver
