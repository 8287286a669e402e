// ChildTrialOutcome: the subtest element, nested in a testcase.
#include "testmembers.h"

namespace nb = nanobind;

namespace {

kelvo::ModuleGlobals globals;

void start(const kelvo::Members &members, nb::handle self, const kelvo::Given &given) {
    testmembers::start_test(globals, members, self, given.values[0], "subtc");
}

}  // namespace

// Module childtrialoutcome: binds datetime, KelvoNode, CoreTrialOutcome,
// InitInfo, RunInfo and Result, and defines the class ChildTrialOutcome
// (child order, constructor; text form "SubTest(id=...)").
KELVO_MODULE(childtrialoutcome, m) {
    kelvo::bind_globals(
        m, globals, {"datetime", "KelvoNode", "CoreTrialOutcome", "InitInfo", "RunInfo", "Result"});

    // The one field that a subtest adds to those of every test.
    kelvo::define_element(
        m,
        {.name = "ChildTrialOutcome",
         .doc = "The subtest element of a testcase.",
         .rows = {kelvo::tag_row("subtest")},
         .params = {{"subtcid", nb::object()}},
         .construct = &start,
         .bases = nb::make_tuple(m.attr("CoreTrialOutcome")),
         .inherited = testmembers::rows(globals)},
        [](kelvo::ClassBuilder &cls) { cls.attr("_label", nb::str("SubTest")); });
}
