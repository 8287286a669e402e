// TrialCluster and TrialClusterId: the test group and its identity in test management.
#include "kelvo/contexts.h"

namespace nb = nanobind;

namespace {

kelvo::ModuleGlobals globals;

// The group's fields, tag first, in their order: the order of its XML children.
const kelvo::FieldRows *cluster_fields;

const kelvo::FieldRows &make_cluster_fields() {
    return kelvo::kept_rows({
        kelvo::fixed("tag", kelvo::interned("multitest")),
        kelvo::stamped("starttime", globals),
        kelvo::stamped("stoptime", globals),
        kelvo::fixed("runtime", nb::str("")),
        kelvo::made_by("trialclusterid", kelvo::new_element(globals, "TrialClusterId")),
        kelvo::made_by("initinfo", kelvo::new_element(globals, "InitInfo")),
        kelvo::made_by("runinfo", kelvo::new_element(globals, "RunInfo")),
        kelvo::fixed("setup", nb::none()),
        kelvo::fixed("test", nb::none()),
        kelvo::fixed("sections", nb::none()),
        kelvo::made_by("subtests", [] { return nb::object(nb::list()); }),
        kelvo::fixed("cleanup", nb::none()),
        kelvo::fixed("result", nb::str("")),
        kelvo::made_by("summary", kelvo::new_element(globals, "Summary")),
        kelvo::fixed("tavhandlers", nb::none()),
        kelvo::fixed("pause", nb::none()),
    });
}

// The identity's fields, tag first, in their order.
const kelvo::FieldRows *cluster_id_fields;

const kelvo::FieldRows &make_cluster_id_fields() {
    return kelvo::kept_rows({
        kelvo::fixed("tag", kelvo::interned("id")),
        kelvo::fixed("name", nb::str("")),
        kelvo::fixed("tcr", nb::none()),
        kelvo::fixed("raskel", nb::none()),
        kelvo::fixed("testplan", nb::none()),
        kelvo::fixed("md5", nb::none()),
    });
}

void init_cluster(nb::handle self) { kelvo::start_fields(self, *cluster_fields); }

void init_cluster_id(nb::handle self) { kelvo::start_fields(self, *cluster_id_fields); }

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

    cluster_fields = &make_cluster_fields();
    cluster_id_fields = &make_cluster_id_fields();
    const char *module = "velmora.kelvo.testscript.trialcluster";
    nb::object node = m.attr("KelvoNode");
    kelvo::with_constructor<&init_cluster_id>(
        kelvo::ClassBuilder("TrialClusterId", module, node)
            .attr("__doc__", nb::str("The name and test-management keys of a test group."))
            .build(m));
    kelvo::with_constructor<&init_cluster>(
        kelvo::ClassBuilder("TrialCluster", module, node)
            .attr("__doc__",
                  nb::str("A test group: subtests gathered with their own information."))
            .build(m));
}
