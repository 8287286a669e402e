// BatchRun: the job execution of a testsuite, holding its test scripts in start order.
#include "kelvo/contexts.h"

namespace nb = nanobind;
using kelvo::new_element, kelvo::now;

namespace {

kelvo::ModuleGlobals globals;

// Appends the script, then gives it a task id that is set and not empty.
void add_testscript(nb::handle self, nb::handle ts, nb::handle taskid) {
    nb::getattr(self, "testscripts").attr("append")(ts);
    if (!taskid.is_none() && !taskid.equal(nb::str("")))
        ts.attr("set_args")(nb::arg("taskid") = taskid);
}

bool is_last_testscript_closed(nb::handle self) {
    return kelvo::last_is_stopped(nb::getattr(self, "testscripts"));
}

}  // namespace

// Module batchrun: binds get_time, RunInfo, KelvoNode and Result, and
// defines the class BatchRun (child order, constructor, add_testscript,
// is_last_testscript_closed).
KELVO_MODULE(batchrun, m) {
    kelvo::bind_globals(m, globals, {"get_time", "RunInfo", "KelvoNode", "Result"});
    kelvo::define_element(
        m,
        {.name = "BatchRun",
         .doc = "The job execution of a testsuite.",
         .rows = {kelvo::tag_row("batchrun"),
                  {.name = "starttime", .make = now(globals), .shown = true},
                  {.name = "testscripts", .make = kelvo::empty_list(), .shown = true},
                  {.name = "stoptime", .make = now(globals), .shown = true},
                  {.name = "runtime", .given = &kelvo::elapsed, .shown = true},
                  {.name = "result",
                   .make = new_element(globals, "Result"),
                   .shown_after = "testscripts"},
                  {.name = "runinfo",
                   .make = new_element(globals, "RunInfo"),
                   .shown_after = "starttime"}}},
        [](kelvo::ClassBuilder &builder) {
            builder
                .method("add_testscript", &add_testscript, nb::arg("ts").none(),
                        nb::arg("taskid").none() = "")
                .method("is_last_testscript_closed", &is_last_testscript_closed);
        });
}
