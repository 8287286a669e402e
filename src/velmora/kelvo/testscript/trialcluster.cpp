// TrialCluster and TrialClusterId: the test group and its identity in test management.
#include "kelvo/contexts.h"

namespace nb = nanobind;

namespace {

kelvo::ModuleGlobals globals;

void init_cluster(nb::handle self) {
    kelvo::set_field(self, "tag", kelvo::interned("multitest"));
    kelvo::set_field(self, "starttime", globals.now());
    kelvo::set_field(self, "stoptime", globals.now());
    kelvo::set_field(self, "runtime", nb::str(""));
    kelvo::set_field(self, "trialclusterid", globals.make("TrialClusterId"));
    kelvo::set_field(self, "initinfo", globals.make("InitInfo"));
    kelvo::set_field(self, "runinfo", globals.make("RunInfo"));
    kelvo::set_field(self, "setup", nb::none());
    kelvo::set_field(self, "test", nb::none());
    kelvo::set_field(self, "sections", nb::none());
    kelvo::set_field(self, "subtests", nb::list());
    kelvo::set_field(self, "cleanup", nb::none());
    kelvo::set_field(self, "result", nb::str(""));
    kelvo::set_field(self, "summary", globals.make("Summary"));
    kelvo::set_field(self, "tavhandlers", nb::none());
    kelvo::set_field(self, "pause", nb::none());
}

void init_cluster_id(nb::handle self) {
    kelvo::set_field(self, "tag", kelvo::interned("id"));
    kelvo::set_field(self, "name", nb::str(""));
    for (const char *name : {"tcr", "raskel", "testplan", "md5"})
        nb::setattr(self, name, nb::none());
}

}  // namespace

// Module trialcluster: binds KelvoNode, the infra module, Summary, get_time,
// InitInfo and RunInfo, and defines the classes TrialClusterId and
// TrialCluster (constructors; both render by their fields' order).
NB_MODULE(trialcluster, m) {
    globals.bind(m);
    kelvo::bind_imports(m, "velmora.kelvo.toplevel.kelvonode", {"KelvoNode"});
    m.attr("infra") = nb::module_::import_("velmora.kelvo.infra");
    kelvo::bind_imports(m, "velmora.kelvo.results.summary", {"Summary"});
    kelvo::bind_imports(m, "velmora.utils.utils", {"get_time"});
    kelvo::bind_imports(m, "velmora.kelvo.initinfo", {"InitInfo"});
    kelvo::bind_imports(m, "velmora.kelvo.runinfo", {"RunInfo"});

    const char *module = "velmora.kelvo.testscript.trialcluster";
    nb::object node = m.attr("KelvoNode");
    kelvo::ClassBuilder("TrialClusterId", module, node)
        .attr("__doc__", nb::str("The name and test-management keys of a test group."))
        .method("__init__", &init_cluster_id)
        .build(m);
    kelvo::ClassBuilder("TrialCluster", module, node)
        .attr("__doc__", nb::str("A test group: subtests gathered with their own information."))
        .method("__init__", &init_cluster)
        .build(m);
}
