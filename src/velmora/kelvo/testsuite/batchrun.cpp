// BatchRun: the job execution of a testsuite, holding its test scripts in start order.
#include "kelvo/contexts.h"

namespace nb = nanobind;

namespace {

kelvo::ModuleGlobals globals;

void init(nb::handle self) {
    kelvo::set_field(self, "tag", kelvo::interned("batchrun"));
    nb::object starttime = globals.now();
    kelvo::set_field(self, "starttime", starttime);
    kelvo::set_field(self, "testscripts", nb::list());
    nb::object stoptime = globals.now();
    kelvo::set_field(self, "stoptime", stoptime);
    kelvo::set_field(self, "runtime", stoptime - starttime);
    kelvo::set_field(self, "result", globals.make("Result"));
    kelvo::set_field(self, "runinfo", globals.make("RunInfo"));
}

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
NB_MODULE(batchrun, m) {
    globals.bind(m);
    kelvo::bind_imports(m, "velmora.utils.utils", {"get_time"});
    kelvo::bind_imports(m, "velmora.kelvo.runinfo", {"RunInfo"});
    kelvo::bind_imports(m, "velmora.kelvo.toplevel.kelvonode", {"KelvoNode"});
    kelvo::bind_imports(m, "velmora.kelvo.testscript.result", {"Result"});

    kelvo::ClassBuilder("BatchRun", "velmora.kelvo.testsuite.batchrun",
                        nb::object(m.attr("KelvoNode")))
        .attr("__doc__", nb::str("The job execution of a testsuite."))
        .attr("children", kelvo::texts({"starttime", "runinfo", "testscripts", "result", "stoptime",
                                        "runtime"}))
        .method("__init__", &init)
        .method("add_testscript", &add_testscript, nb::arg("ts").none(),
                nb::arg("taskid").none() = "")
        .method("is_last_testscript_closed", &is_last_testscript_closed)
        .build(m);
}
