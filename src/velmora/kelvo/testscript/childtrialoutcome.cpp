// ChildTrialOutcome: the subtest element, nested in a testcase.
#include "testmembers.h"

namespace nb = nanobind;

namespace {

kelvo::ModuleGlobals globals;

void init(nb::handle self, nb::handle subtcid) {
    globals("CoreTrialOutcome").attr("__init__")(self);
    kelvo::set_field(self, "tag", kelvo::interned("subtest"));
    self.attr("_identify")(subtcid, kelvo::interned("subtc"));
}

}  // namespace

// Module childtrialoutcome: binds datetime, KelvoNode, CoreTrialOutcome,
// InitInfo, RunInfo and Result, and defines the class ChildTrialOutcome
// (child order, constructor; text form "SubTest(id=...)").
NB_MODULE(childtrialoutcome, m) {
    globals.bind(m);
    kelvo::bind_imports(m, "datetime", {"datetime"});
    kelvo::bind_imports(m, "velmora.kelvo.toplevel.kelvonode", {"KelvoNode"});
    kelvo::bind_imports(m, "velmora.kelvo.testscript.coretrialoutcome", {"CoreTrialOutcome"});
    kelvo::bind_imports(m, "velmora.kelvo.initinfo", {"InitInfo"});
    kelvo::bind_imports(m, "velmora.kelvo.runinfo", {"RunInfo"});
    kelvo::bind_imports(m, "velmora.kelvo.testscript.result", {"Result"});

    kelvo::ClassBuilder("ChildTrialOutcome", "velmora.kelvo.testscript.childtrialoutcome",
                        nb::object(m.attr("CoreTrialOutcome")))
        .attr("__doc__", nb::str("The subtest element of a testcase."))
        .attr("children", kelvo::shown_names(testmembers::rows(globals)))
        .attr("_label", nb::str("SubTest"))
        .method("__init__", &init, nb::arg("subtcid").none())
        .build(m);
}
