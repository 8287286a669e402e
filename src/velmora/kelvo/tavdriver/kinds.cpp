// The table of context kinds.
#include "kinds.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tavdriver {

namespace {

ContextKind handler_section(const char *tag, const char *start, const char *stop) {
    return {.cls = "InfraHandlerSection", .tags = {tag}, .start = start, .stop = stop,
            .leaf = true, .teardown = Teardown::handler_section};
}

ContextKind common_section(const char *tag, const char *start, const char *stop, bool counted,
                           bool after_testcases = false) {
    return {.cls = "TrialSegment", .tags = {tag}, .start = start, .stop = stop, .common = true,
            .counted = counted, .after_testcases = after_testcases};
}

}  // namespace

const std::vector<ContextKind> &context_kinds() {
    static const std::vector<ContextKind> kinds = {
        {.cls = "TestSuite", .tags = {"testsuite"}, .start = "start_testsuite",
         .stop = "stop_testsuite", .rank = 1},
        {.cls = "BatchRun", .tags = {"batchrun"}, .start = "start_batchrun",
         .stop = "stop_batchrun", .rank = 2},
        {.cls = "TestScript", .tags = {"testscript"}, .start = "start_testscript",
         .stop = "stop_testscript", .rank = 3},
        {.cls = "TrialOutcome", .tags = {"testcase"}, .start = "start_testcase",
         .stop = "stop_testcase", .rank = 4},
        {.cls = "ChildTrialOutcome", .tags = {"subtest"}, .start = "start_subtest",
         .stop = "stop_subtest", .rank = 5},
        // Setup and cleanup sections of testcases close like any section.
        {.cls = "TrialSegment", .tags = {"section", "setup", "cleanup"},
         .start = "start_trialsegment", .stop = "stop_trialsegment", .rank = 6},
        common_section("commonSetup", "start_commonsetup", "stop_commonsetup", true),
        common_section("commonVerify", "start_commonverify", "stop_commonverify", true),
        common_section("commonModify", "start_commonmodify", "stop_commonmodify", false),
        common_section("commonCleanup", "start_commoncleanup", "stop_commoncleanup", true, true),
        {.cls = "SharedPart", .tags = {"subSection"}, .start = "start_sharedpart",
         .stop = "stop_sharedpart", .rank = 7},
        {.cls = "TrialStage", .tags = {"step"}, .start = "start_trialstage",
         .stop = "stop_trialstage", .teardown = Teardown::left_open},
        {.cls = "TavHandler", .tags = {"tavhandler"}, .start = "start_tavhandler",
         .stop = "stop_tavhandler", .leaf = true},
        handler_section("setupHandler", "start_setuphandler", "stop_setuphandler"),
        handler_section("prerunHandler", "start_prerunhandler", "stop_prerunhandler"),
        handler_section("postrunHandler", "start_postrunhandler", "stop_postrunhandler"),
        handler_section("reportHandler", "start_reporthandler", "stop_reporthandler"),
        handler_section("pretestHandler", "start_pretesthandler", "stop_pretesthandler"),
        handler_section("posttestHandler", "start_posttesthandler", "stop_posttesthandler"),
        handler_section("pretestcaseHandler", "start_pretestcasehandler",
                        "stop_pretestcasehandler"),
        handler_section("posttestcaseHandler", "start_posttestcasehandler",
                        "stop_posttestcasehandler"),
        handler_section("trialoutcomeHandler", "start_trialoutcomehandler",
                        "stop_trialoutcomehandler"),
        {.cls = "Clean", .tags = {"clean"}, .start = "start_clean", .stop = "stop_clean",
         .leaf = true},
    };
    return kinds;
}

const ContextKind &kind_of_tag(const char *tag) {
    for (const ContextKind &kind : context_kinds())
        for (const char *own : kind.tags)
            if (std::string(own) == tag) return kind;
    throw std::logic_error(std::string("no context kind goes by the tag ") + tag);
}

nb::list ranked_classes() {
    std::vector<const ContextKind *> ranked;
    for (const ContextKind &kind : context_kinds())
        if (kind.rank > 0) ranked.push_back(&kind);
    std::sort(ranked.begin(), ranked.end(),
              [](const ContextKind *a, const ContextKind *b) { return a->rank < b->rank; });
    nb::list classes;
    classes.append(nb::none());
    for (const ContextKind *kind : ranked) classes.append(globals(kind->cls));
    return classes;
}

const std::vector<const ContextKind *> &common_kinds() {
    static const std::vector<const ContextKind *> common = [] {
        std::vector<const ContextKind *> rows;
        for (const ContextKind &kind : context_kinds())
            if (kind.common) rows.push_back(&kind);
        return rows;
    }();
    return common;
}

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

void check_common_sections() {
    nb::list tags;
    for (const ContextKind *kind : common_kinds()) tags.append(kind->tags[0]);
    nb::object accepted = kelvo::import_attr("velmora.kelvo.testscript", "COMMON_SECTIONS");
    if (!nb::tuple(tags).equal(accepted))
        throw std::logic_error("the driver's common sections differ from the test script's");
}

}  // namespace tavdriver
