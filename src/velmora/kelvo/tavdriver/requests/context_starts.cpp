// The upper levels of the run tree: the bodies of the testsuite, job
// execution and test script starts, and the job execution's weighing.
#include "requests/info_keys.h"
#include "requests/kinds.h"

namespace tavdriver {

namespace context_starts {

// Reads the suite from the driver's `_kelvo` on each call and gives none when its init info has no
// `name` field.
nb::object named_testsuite(Request &request) {
    nb::object suite = nb::getattr(nb::getattr(request.driver(), "_kelvo"), "testsuite");
    return nb::getattr(nb::getattr(suite, "initinfo"), "name", nb::none());
}

namespace {

// The request's value of `key`, handed on under the same key.
nb::arg_v as_given(Request &request, InfoKey key) {
    // The keyword name and the value looked up in the request both come from the same info key.
    return nb::arg(info_key(key)) = request[info_key(key)];
}

}  // namespace

nb::object start_testsuite(const ContextKind &kind, Request &request) {
    nb::object root = nb::getattr(request.driver(), "_kelvo");
    // The new suite replaces any testsuite the driver's root held; named_testsuite and
    // weigh_batchrun read it from there.
    nb::object suite = globals(kind.cls)();
    nb::setattr(root, "testsuite", suite);
    nb::setattr(suite, "archivefile", request["archivefile"]);
    suite.attr("start")();
    nb::object name = request[info_key(InfoKey::suite_name)];
    // The suite name is passed twice, as the name and as the job id.
    nb::getattr(suite, "initinfo")
        .attr("set_args")(nb::arg(info_key(InfoKey::suite_name)) = name,
                          nb::arg(info_key(InfoKey::suite_jobid)) = name,
                          as_given(request, InfoKey::suite_submitter),
                          as_given(request, InfoKey::suite_user));
    // The push comes after start and set_args, so if either fails the suite is already set on the
    // root but not on the context stack.
    request.push(suite);
    return nb::none();
}

nb::object started_batchrun(Request &request) {
    return nb::getattr(request.current(), "batchrun").attr("isstarted")();
}

nb::object start_batchrun(const ContextKind &, Request &request) {
    // The batchrun is not created here: it is the one the current context, the suite, already
    // holds. It is linked to that suite, started and pushed.
    nb::object suite = request.current();
    nb::object batchrun = nb::getattr(suite, "batchrun");
    batchrun.attr("set_parent")(suite);
    batchrun.attr("start")();
    request.push(batchrun);
    return nb::none();
}

nb::object start_testscript(const ContextKind &kind, Request &request) {
    nb::object batchrun = request.current();
    nb::object modes = globals("LoggingMode");
    // Any logging value other than exactly "filepertestcase" gives the single-file mode.
    bool per_testcase = request["logging"].equal(nb::str("filepertestcase"));
    nb::object mode = nb::getattr(modes, per_testcase ? "FilePerTestcase" : "SingleFile");
    nb::object script = globals(kind.cls)(request["logfilepath"], mode);
    // The script is registered under the task id, pushed, then linked to the batchrun; the driver
    // keeps the task id of the last script started.
    batchrun.attr("add_testscript")(script, request["taskid"]);
    request.push(script);
    script.attr("set_parent")(batchrun);
    nb::setattr(request.driver(), "taskid", request["taskid"]);
    return nb::none();
}

// Sets the suite summary's weight to the batchrun's script count over `num_tasks`. For example, 3
// scripts and 4 tasks gives 0.75. Nothing is set when `num_tasks` yields no value or is not above
// zero, so the division never divides by zero.
void weigh_batchrun(Request &request, nb::handle batchrun) {
    nb::object tasks = request.typed("num_tasks");
    if (!tasks.is_valid() || !kelvo::truthy(checked(PyObject_RichCompare(
                                 tasks.ptr(), nb::int_(0).ptr(), Py_GT))))
        return;
    nb::object scripts = nb::int_(nb::len(nb::getattr(batchrun, "testscripts")));
    nb::object summary = nb::getattr(nb::getattr(nb::getattr(request.driver(), "_kelvo"),
                                                 "testsuite"),
                                     "summary");
    nb::setattr(summary, "weight", checked(PyNumber_TrueDivide(scripts.ptr(), tasks.ptr())));
}

}  // namespace context_starts

}  // namespace tavdriver
