// The vocabularies that the element modules and the driver share: the common
// sections of a test script, the handler sections with their lists, and the
// result counters.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace kelvo {

namespace nb = nanobind;

// The common sections of a test script, in the order the test script holds
// them and the driver's requests and help list them.
enum class Common { setup, verify, modify, cleanup };

// Each common section's tag, which is also the name of the test script's
// list of them, indexed by Common.
inline constexpr const char *kCommonSectionTags[] = {"commonSetup", "commonVerify",
                                                     "commonModify", "commonCleanup"};

constexpr const char *common_tag(Common section) {
    return kCommonSectionTags[static_cast<int>(section)];
}

// The handler sections, each kept in a list (or the one slot) of its parent.
enum class Handler {
    setup, prerun, postrun, report, pretest, posttest, pretestcase, posttestcase, trialoutcome
};

struct HandlerSection {
    const char *tag;
    const char *kept_in;  // the parent's list, or its slot
};

// Indexed by Handler.
inline constexpr HandlerSection kHandlerSections[] = {
    {"setupHandler", "setuphandlers"},
    {"prerunHandler", "prerunhandlers"},
    {"postrunHandler", "postrunhandlers"},
    {"reportHandler", "reporthandler"},
    {"pretestHandler", "pretesthandlers"},
    {"posttestHandler", "posttesthandlers"},
    {"pretestcaseHandler", "pretestcasehandlers"},
    {"posttestcaseHandler", "posttestcasehandlers"},
    {"trialoutcomeHandler", "trialoutcomehandlers"},
};

constexpr const HandlerSection &handler_section(Handler section) {
    return kHandlerSections[static_cast<int>(section)];
}

// The result counters of a summary, one per counted result value.
enum class Counter { aborted, passed, passx, failed, blocked, skipped, errored, unknown, never_ran };

// Each counter's name, indexed by Counter: the order of a counter's mapping
// view and of the summary-only shape.
inline constexpr const char *kCounterNames[] = {"aborted", "passed",  "passx",
                                                "failed",  "blocked", "skipped",
                                                "errored", "unknown", "never_ran"};

constexpr const char *counter_name(Counter counter) {
    return kCounterNames[static_cast<int>(counter)];
}

// The order in which a new summary creates its counters.
inline constexpr Counter kCounterCreationOrder[] = {
    Counter::aborted, Counter::passed,  Counter::passx,   Counter::blocked,  Counter::skipped,
    Counter::errored, Counter::failed, Counter::unknown, Counter::never_ran};

// The order of the summary's details shape and of its arguments.
inline constexpr Counter kCounterDetailOrder[] = {
    Counter::aborted, Counter::passed,  Counter::passx,     Counter::failed, Counter::blocked,
    Counter::skipped, Counter::errored, Counter::never_ran, Counter::unknown};

// The counters that count as a success.
inline constexpr Counter kSuccessCounters[] = {Counter::passed, Counter::passx};

// The counters that count as a failure of the run.
inline constexpr Counter kBadCounters[] = {Counter::failed, Counter::errored, Counter::aborted,
                                           Counter::blocked};

// A new list of the tags of those common sections, in the order given.
nb::list common_tags(std::initializer_list<Common> sections);

}  // namespace kelvo
