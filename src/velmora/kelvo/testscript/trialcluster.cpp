// TrialCluster and TrialClusterId: the test group and its identity in test management.
#include "kelvo/contexts.h"

namespace nb = nanobind;

namespace {

kelvo::ModuleGlobals globals;

void init_cluster(nb::handle self) {
    nb::setattr(self, "tag", nb::str("multitest"));
    nb::setattr(self, "starttime", globals.now());
    nb::setattr(self, "stoptime", globals.now());
    nb::setattr(self, "runtime", nb::str(""));
    nb::setattr(self, "trialclusterid", globals.make("TrialClusterId"));
    nb::setattr(self, "initinfo", globals.make("InitInfo"));
    nb::setattr(self, "runinfo", globals.make("RunInfo"));
    nb::setattr(self, "setup", nb::none());
    nb::setattr(self, "test", nb::none());
    nb::setattr(self, "sections", nb::none());
    nb::setattr(self, "subtests", nb::list());
    nb::setattr(self, "cleanup", nb::none());
    nb::setattr(self, "result", nb::str(""));
    nb::setattr(self, "summary", globals.make("Summary"));
    nb::setattr(self, "tavhandlers", nb::none());
    nb::setattr(self, "pause", nb::none());
}

void init_cluster_id(nb::handle self) {
    nb::setattr(self, "tag", nb::str("id"));
    nb::setattr(self, "name", nb::str(""));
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
