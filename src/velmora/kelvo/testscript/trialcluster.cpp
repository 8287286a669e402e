// TrialCluster and TrialClusterId: the test group and its identity in test management.
#include "kelvo/contexts.h"

namespace nb = nanobind;
using kelvo::new_element, kelvo::none_value;

namespace {

kelvo::ModuleGlobals globals;

}  // namespace

// Module trialcluster: binds KelvoNode, the infra module, Summary, get_time,
// InitInfo and RunInfo, and defines the classes TrialClusterId and
// TrialCluster (constructors; both render by their fields' order).
KELVO_MODULE(trialcluster, m) {
    kelvo::bind_globals(m, globals, {"KelvoNode"});
    m.attr("infra") = nb::module_::import_("velmora.kelvo.infra");
    kelvo::bind_globals(m, {"Summary", "get_time", "InitInfo", "RunInfo"});

    // The identity's fields, tag first, in their order.
    kelvo::define_element(m, {.name = "TrialClusterId",
                              .doc = "The name and test-management keys of a test group.",
                              .rows = {kelvo::tag_row("id"),
                                       kelvo::empty_field("name"),
                                       {.name = "tcr", .make = none_value()},
                                       {.name = "raskel", .make = none_value()},
                                       {.name = "testplan", .make = none_value()},
                                       {.name = "md5", .make = none_value()}}});
    // The group's fields, tag first, in their order: the order of its XML children.
    kelvo::define_element(
        m, {.name = "TrialCluster",
            .doc = "A test group: subtests gathered with their own information.",
            .rows = {kelvo::tag_row("multitest"),
                     {.name = "starttime", .make = kelvo::now(globals)},
                     {.name = "stoptime", .make = kelvo::now(globals)},
                     kelvo::empty_field("runtime"),
                     {.name = "trialclusterid", .make = new_element(globals, "TrialClusterId")},
                     {.name = "initinfo", .make = new_element(globals, "InitInfo")},
                     {.name = "runinfo", .make = new_element(globals, "RunInfo")},
                     {.name = "setup", .make = none_value()},
                     {.name = "test", .make = none_value()},
                     {.name = "sections", .make = none_value()},
                     {.name = "subtests", .make = kelvo::empty_list()},
                     {.name = "cleanup", .make = none_value()},
                     kelvo::empty_field("result"),
                     {.name = "summary", .make = new_element(globals, "Summary")},
                     {.name = "tavhandlers", .make = none_value()},
                     {.name = "pause", .make = none_value()}}});
}
