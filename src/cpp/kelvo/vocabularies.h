// The tag vocabularies that the element modules and the driver share: the
// common sections of a test script and the handler sections with their lists.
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

// A new list of the tags of those common sections, in the order given.
nb::list common_tags(std::initializer_list<Common> sections);

// A new dict from the tags of those handler sections to their lists.
nb::dict handler_lists(std::initializer_list<Handler> sections);

}  // namespace kelvo
