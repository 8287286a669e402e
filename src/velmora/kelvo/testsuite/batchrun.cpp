// BatchRun: the job execution of a testsuite, holding its test scripts in start order.
#include "kelvo/contexts.h"

namespace nb = nanobind;

namespace {

kelvo::ModuleGlobals globals;

// The run's fields, tag first, in their order; `runtime` is set from the two
// times once they are.
const kelvo::FieldRows *run_fields;

const kelvo::FieldRows &make_run_fields() {
    return kelvo::kept_rows({
        kelvo::fixed("tag", kelvo::interned("batchrun")),
        kelvo::stamped("starttime", globals),
        kelvo::made_by("testscripts", [] { return nb::object(nb::list()); }),
        kelvo::stamped("stoptime", globals),
        kelvo::fixed("runtime", nb::none()),
        kelvo::made_by("result", kelvo::new_element(globals, "Result")),
        kelvo::made_by("runinfo", kelvo::new_element(globals, "RunInfo")),
    });
}

void init(nb::handle self) {
    kelvo::start_fields(self, *run_fields);
    kelvo::set_runtime(self);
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
    run_fields = &make_run_fields();

    nb::object cls =
        kelvo::ClassBuilder("BatchRun", "velmora.kelvo.testsuite.batchrun",
                            nb::object(m.attr("KelvoNode")))
        .attr("__doc__", nb::str("The job execution of a testsuite."))
        .attr("children", kelvo::texts({"starttime", "runinfo", "testscripts", "result", "stoptime",
                                        "runtime"}))
        .method("add_testscript", &add_testscript, nb::arg("ts").none(),
                nb::arg("taskid").none() = "")
        .method("is_last_testscript_closed", &is_last_testscript_closed)
        .build(m);
    kelvo::with_constructor<&init>(cls);
}
