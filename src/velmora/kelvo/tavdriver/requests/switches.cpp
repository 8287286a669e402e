// The report switches and limits: fields of the current testsuite's parameters.
#include "requests/operations.h"

#include <vector>

namespace tavdriver {

namespace switches {

// Each switch is one request that writes a fixed boolean into one field of the suite parameters;
// `value` is what it writes, so enable_rerun sets params.rerun to True and disable_rerun sets it
// to False.
struct Switch {
    RequestRow request;
    std::vector<const char *> path;  // under _kelvo.testsuite.initinfo.params
    bool value;
};

// A switch request's row: logged, ignoring its struct.
RequestRow switch_row(const char *name, const char *summary) {
    // C++20 designated initializers must follow RequestRow's declaration order, so these fields
    // keep that order.
    return {.name = name, .logged = Logged::yes, .summary = summary,
            .takes = Takes::ignored_struct, .others = "The struct is ignored."};
}

// A function-local static, built once on first call; add_requests captures references to its
// entries, which stay valid only because the table lives for the whole process.
const std::vector<Switch> &switches() {
    static const std::vector<Switch> table = {
        {.request = switch_row("enable_rerun", "Switches the rerun report on."),
         .path = {"rerun"}, .value = true},
        {.request = switch_row("disable_rerun", "Switches the rerun report off."),
         .path = {"rerun"}, .value = false},
        {.request = switch_row("enable_uniquetid", "Asks for unique testcase ids."),
         .path = {"uniquetid"}, .value = true},
        {.request = switch_row("disable_uniquetid", "Allows repeated testcase ids."),
         .path = {"uniquetid"}, .value = false},
        {.request = switch_row("enable_sort", "Sorts the reports."), .path = {"report", "sort"},
         .value = true},
        {.request = switch_row("disable_sort", "Keeps the reports in arrival order."),
         .path = {"report", "sort"}, .value = false},
        {.request = switch_row("enable_outofrange", "Reports values out of range."),
         .path = {"report", "outofrange"}, .value = true},
        {.request = switch_row("disable_outofrange", "Does not report values out of range."),
         .path = {"report", "outofrange"}, .value = false},
        {.request = switch_row("enable_uniquesuites", "Asks for unique suites."),
         .path = {"report", "uniquesuites"}, .value = true},
        {.request = switch_row("disable_uniquesuites", "Allows repeated suites."),
         .path = {"report", "uniquesuites"}, .value = false},
        {.request = switch_row("enable_alignment", "Switches the alignment fault watch on."),
         .path = {"report", "faultwatch", "alignment"}, .value = true},
        {.request = switch_row("disable_alignment", "Switches the alignment fault watch off."),
         .path = {"report", "faultwatch", "alignment"}, .value = false},
        {.request = switch_row("enable_traceback", "Switches the traceback fault watch on."),
         .path = {"report", "faultwatch", "traceback"}, .value = true},
        {.request = switch_row("disable_traceback", "Switches the traceback fault watch off."),
         .path = {"report", "faultwatch", "traceback"}, .value = false},
        {.request = switch_row("disable_count_common_result_summary",
                               "Stops counting common sections' results in the summaries."),
         .path = {"report", "count_common_result_summary"}, .value = false},
    };
    return table;
}

// The parameters of the current testsuite.
nb::object suite_params(nb::handle driver) {
    // Any missing link in _kelvo.testsuite.initinfo.params raises a Python error out of the
    // request, since nb::getattr without a default throws.
    return nb::getattr(nb::getattr(nb::getattr(nb::getattr(driver, "_kelvo"), "testsuite"),
                                   "initinfo"),
                       "params");
}

// Walks every path element but the last as attributes, then sets the last to the switch's boolean:
// for {"report", "faultwatch", "alignment"} the owner becomes params.report.faultwatch and its
// alignment is set. A one-element path such as {"rerun"} runs the loop zero times and sets
// params.rerun directly.
void set_switch(nb::handle driver, const Switch &entry) {
    nb::object owner = suite_params(driver);
    for (size_t i = 0; i + 1 < entry.path.size(); ++i) owner = nb::getattr(owner, entry.path[i]);
    nb::setattr(owner, entry.path.back(), nb::bool_(entry.value));
}

// Each name the request was given becomes an attribute of params.max, holding the given value.
void set_max(Request &request) {
    nb::object limits = nb::getattr(suite_params(request.driver()), "max");
    for (auto [name, value] : request.given_values()) nb::setattr(limits, name, value);
}

// Each switch becomes a driver method taking one kwargs argument, which may be None and is
// ignored; the lambda captures the table entry by reference.
void add_requests(const AddOperation &add) {
    for (const Switch &entry : switches())
        add(entry.request,
            nb::cpp_function([&entry](nb::handle self, nb::handle) { set_switch(self, entry); },
                             nb::name(entry.request.name), nb::is_method(),
                             nb::arg("kwargs").none()));
}

}  // namespace switches

}  // namespace tavdriver
