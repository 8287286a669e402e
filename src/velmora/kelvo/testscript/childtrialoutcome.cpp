// ChildTrialOutcome: the subtest element, nested in a testcase.
#include "testmembers.h"

namespace nb = nanobind;

namespace {

kelvo::ModuleGlobals globals;

// The one field that a subtest adds to those of every test.
const kelvo::Members *members;

void init(nb::handle self, nb::handle subtcid) {
    testmembers::start_test(globals, *members, self, subtcid, "subtc");
}

}  // namespace

// Module childtrialoutcome: binds datetime, KelvoNode, CoreTrialOutcome,
// InitInfo, RunInfo and Result, and defines the class ChildTrialOutcome
// (child order, constructor; text form "SubTest(id=...)").
KELVO_MODULE(childtrialoutcome, m) {
    kelvo::bind_globals(
        m, globals, {"datetime", "KelvoNode", "CoreTrialOutcome", "InitInfo", "RunInfo", "Result"});

    members = &kelvo::kept_members(
        {{.name = "tag", .make = kelvo::always(kelvo::interned("subtest"))}}, m);
    kelvo::with_constructor<&init>(
        kelvo::ClassBuilder("ChildTrialOutcome", "velmora.kelvo.testscript.childtrialoutcome",
                            nb::object(m.attr("CoreTrialOutcome")))
            .attr("__doc__", nb::str("The subtest element of a testcase."))
            .attr("children", kelvo::shown_names(
                                  kelvo::joined({testmembers::rows(globals), members->rows()})))
            .attr("_label", nb::str("SubTest"))
            .build(m),
        {{"subtcid", nb::object()}});
}
