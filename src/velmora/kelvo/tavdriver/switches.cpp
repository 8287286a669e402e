// The report switches and limits: fields of the current testsuite's parameters.
#include "tavdriver.h"

#include <vector>

namespace tavdriver {

namespace switches {

// One request that sets one boolean parameter: `request` is its name, and `value` is written at
// `path`.
struct Switch {
    const char *request;
    std::vector<const char *> path;  // under _kelvo.testsuite.initinfo.params
    bool value;
};

// Built once, on first use. The rows stay in place for the life of the process, so switch_request
// may keep references to them.
const std::vector<Switch> &switches() {
    static const std::vector<Switch> table = {
        {.request = "enable_rerun", .path = {"rerun"}, .value = true},
        {.request = "disable_rerun", .path = {"rerun"}, .value = false},
        {.request = "enable_uniquetid", .path = {"uniquetid"}, .value = true},
        {.request = "disable_uniquetid", .path = {"uniquetid"}, .value = false},
        {.request = "enable_sort", .path = {"report", "sort"}, .value = true},
        {.request = "disable_sort", .path = {"report", "sort"}, .value = false},
        {.request = "enable_outofrange", .path = {"report", "outofrange"}, .value = true},
        {.request = "disable_outofrange", .path = {"report", "outofrange"}, .value = false},
        {.request = "enable_uniquesuites", .path = {"report", "uniquesuites"}, .value = true},
        {.request = "disable_uniquesuites", .path = {"report", "uniquesuites"}, .value = false},
        {.request = "enable_alignment", .path = {"report", "faultwatch", "alignment"}, .value = true},
        {.request = "disable_alignment", .path = {"report", "faultwatch", "alignment"}, .value = false},
        {.request = "enable_traceback", .path = {"report", "faultwatch", "traceback"}, .value = true},
        {.request = "disable_traceback", .path = {"report", "faultwatch", "traceback"}, .value = false},
        {.request = "disable_count_common_result_summary", .path = {"report", "count_common_result_summary"}, .value = false},
    };
    return table;
}

nb::object suite_params(nb::handle driver) {
    return nb::getattr(nb::getattr(nb::getattr(nb::getattr(driver, "_kelvo"), "testsuite"),
                                   "initinfo"),
                       "params");
}

// All path names but the last are followed as attributes, and the last one is set. For example,
// {"report", "faultwatch", "alignment"} sets params.report.faultwatch.alignment to True or False.
// The path must hold at least one name.
void set_switch(nb::handle driver, const Switch &entry) {
    nb::object owner = suite_params(driver);
    for (size_t i = 0; i + 1 < entry.path.size(); ++i) owner = nb::getattr(owner, entry.path[i]);
    nb::setattr(owner, entry.path.back(), nb::bool_(entry.value));
}

nb::handle set_max_table() {
    // Made once and released, so the table outlives every call. It has two rows, errors and jobs,
    // each of the int kind.
    static nb::handle table = [] {
        nb::handle integer = kelvo::builtin_kind("int");
        return kelvo::table({kelvo::row("errors", false, integer),
                             kelvo::row("jobs", false, integer)})
            .release();
    }();
    return table;
}

void set_max(nb::handle self, nb::handle kwargs) {
    nb::dict fields = request_struct(kwargs);
    // Validation comes before any assignment, so a request that fails it leaves params.max
    // unchanged.
    kelvo::validate(set_max_table(), fields);
    nb::object limits = nb::getattr(suite_params(self), "max");
    for (const char *name : {"errors", "jobs"}) {
        nb::object value = kelvo::kwarg(fields, name);
        // Only the limits that the request names are set. An absent one yields an invalid object
        // and keeps its current value.
        if (value.is_valid()) nb::setattr(limits, name, value);
    }
}

nb::object switch_request(const char *name) {
    const Switch &entry = row_named(switches(), &Switch::request, name);
    // The lambda holds a reference into the static table, so it stays valid. The request's own
    // values are ignored: the row alone decides what is set.
    return nb::cpp_function([&entry](nb::handle self, nb::handle) { set_switch(self, entry); },
                            nb::name(name), nb::is_method(), nb::arg("kwargs").none());
}

}  // namespace switches

}  // namespace tavdriver
