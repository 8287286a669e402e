// One walk over a job: its test scripts, the entries of each script (common
// sections and testcases), each testcase's subtests and each entry's sections,
// shared by the reports, the whole-job queries and the log view.
#pragma once

#include "kelvo/held.h"
#include "kelvo/vocabularies.h"

#include <span>

namespace kelvo {

// What a job walk visits below each test script.
struct JobWalkPlan {
    // The script's lists of entries, in the order they are walked.
    std::span<const char *const> lists = {};
    bool subtests = false;  // each testcase's subtests, after the testcase is entered
    bool sections = false;  // each entry's sections (a common section's shared parts)
};

// The children of an entry that a report shows as its sections: a testcase's
// or subtest's sections, a common section's shared parts; an empty list when
// it has neither.
inline nb::object sections_of(nb::handle entry) {
    for (const char *list : {"sections", "sharedparts"})
        if (has_field(entry, list)) return field(entry, list);
    return nb::list();
}

// The lists of a test script that hold its testcases.
inline constexpr const char *kTestcaseLists[] = {kTestcaseList};

// The lists of a test script that the script, diagnostics and log view
// reports show: the common setup sections, the testcases, the common cleanup
// sections.
inline constexpr const char *kShownLists[] = {common_tag(Common::setup), kTestcaseList,
                                              common_tag(Common::cleanup)};

// The no-op hooks of a job visitor, for a visitor to hide those it needs, and
// the reads of an entry's subtests and sections, which a visitor may hide to
// read them otherwise.
struct JobVisitor {
    void script(nb::handle) {}                    // before the script's entries
    void entry(nb::handle, const char *) {}       // an entry, named with its list
    void subtest(nb::handle) {}                   // a subtest of the entry
    void section(nb::handle) {}                   // a section of the entry
    void entry_done(nb::handle) {}                // after its subtests and sections
    void script_done(nb::handle) {}               // after its entries
    nb::object subtests_of(nb::handle entry) { return field(entry, "subtests"); }
    nb::object sections_of(nb::handle entry) { return kelvo::sections_of(entry); }
};

// The walk's step over one entry of the list `list`: enters it, walks its
// subtests and its sections as `plan` says, and leaves it. A report of one
// entry walks it alone, in no list (null).
template <typename Visitor>
void walk_entry(nb::handle entry, const char *list, const JobWalkPlan &plan, Visitor &visitor) {
    visitor.entry(entry, list);
    if (plan.subtests)
        for (nb::handle subtest : held_iteration(visitor.subtests_of(entry)))
            visitor.subtest(subtest);
    if (plan.sections)
        for (nb::handle section : held_iteration(visitor.sections_of(entry)))
            visitor.section(section);
    visitor.entry_done(entry);
}

// Walks the test scripts of `batchrun` as `plan` says, calling the hooks of
// `visitor` in job order. Every list is read when the walk comes to it and
// walked by Python's own iteration, each item held while its hooks run Python
// code. The walk keeps its place in its own frames, which no Python code can
// reach: a hook cannot drive this walk again.
template <typename Visitor>
void walk_job(nb::handle batchrun, const JobWalkPlan &plan, Visitor &visitor) {
    for (nb::handle script : held_iteration(field(batchrun, "testscripts"))) {
        visitor.script(script);
        for (const char *list : plan.lists)
            for (nb::handle entry : held_iteration(field(script, list)))
                walk_entry(entry, list, plan, visitor);
        visitor.script_done(script);
    }
}

}  // namespace kelvo
