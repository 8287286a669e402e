// The kinds of context that the driver opens and closes, one row each: the
// facts that the start and stop roads, the handler roads, strict teardown,
// lenient ranking, recovery and the roll-up's counting all read.
#pragma once

#include "tavdriver.h"

#include <vector>

namespace tavdriver {

// How a client's teardown closes a context of the kind.
enum class Teardown {
    stop_request,     // the kind's stop request, with the client's identity
    handler_section,  // _stop_infrahandlersection, whatever the section's tag
    left_open,        // steps are popped with their section, never stopped
};

struct ContextKind {
    const char *cls;                // the element class, bound in the driver module
    std::vector<const char *> tags;  // the tags its elements go by
    const char *start = nullptr;    // its start request, when it has one of its own
    const char *stop = nullptr;     // its stop request; recovery sends it for these tags
    int rank = 0;                   // place in the ranking of enclosing kinds; 0: unranked
    bool leaf = false;              // nothing opens inside it
    Teardown teardown = Teardown::stop_request;
    bool common = false;            // a common section of a test script
    bool counted = false;           // a common section whose result the summary counts
    bool after_testcases = false;   // a common section that reports list after the testcases
};

// Every kind, enclosing kinds first; a class of several rows is named first by
// the row that teardown uses for it.
const std::vector<ContextKind> &context_kinds();

// The row of the kind that goes by `tag`; a logic error when none does.
const ContextKind &kind_of_tag(const char *tag);

// [None, the ranked classes in rank order]: the driver's `_hierarchy`.
nb::list ranked_classes();

// The common sections' rows, in table order.
const std::vector<const ContextKind *> &common_kinds();

// The lists of a test script in report order, each named like its field: the
// common sections, with "testcases" before those that come after them.
const std::vector<const char *> &script_lists();

// Checks the common sections of the table against the tags that the test
// script accepts (velmora.kelvo.testscript.COMMON_SECTIONS, their one
// definition in Python); a logic error when they differ.
void check_common_sections();

}  // namespace tavdriver
