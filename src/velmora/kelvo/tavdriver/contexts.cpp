// The start and stop requests of the run tree: one start road and one stop
// road driven by a row per context kind, and the requests whose kind differs.
#include "roads.h"

namespace tavdriver {

namespace contexts {

// --- The start road --------------------------------------------------------

nb::object logfile_path(const ContextKind &kind, const Request &request, nb::handle container) {
    // A kind whose container marks the log file as requested reads "logfilepath" unconditionally.
    // Any other kind takes the path the client gave, and otherwise falls back to the file path of
    // the container's own log file.
    if (kind.container.logfile == LogFile::requested) return request["logfilepath"];
    nb::object given = request.get("logfilepath");
    return given.is_valid() ? given : nb::getattr(nb::getattr(container, "logfile"), "filepath");
}

// Runs after start_road has already handed the new fields to the existing element. With
// warning_only, the duplicate is only reported through the driver's `_error_msg` and the request
// returns None without pushing anything, so the client's current context stays the container.
// Otherwise the request is refused as "duplicate_id", and the details also carry the container as
// cur_ctx.
nb::object report_duplicate(const ContextKind &kind, Request &request, nb::handle container) {
    nb::dict details;
    details["received_ctx"] = globals(kind.cls);
    details["id"] = request[kind.container.id_key];
    if (kind.container.on_duplicate == OnDuplicate::warning_only) {
        details["err_type"] = "duplicate_id";
        details["clienthost"] = request["clienthost"];
        details["pid"] = request["pid"];
        kelvo::call_named(nb::getattr(request.driver(), "_error_msg"), details);
        return nb::none();
    }
    details["cur_ctx"] = container;
    return request.invalid("duplicate_id", details);
}

// --- The stop road ---------------------------------------------------------

// A step keeps the result sent with its stop as it was sent, uncounted.
void record_own_result(Request &request, nb::handle ctx) {
    nb::object result = request.get("result");
    // Nothing is recorded unless the client sent a result and the context has a result field. The
    // result must be a mapping before it is handed on.
    if (!result.is_valid() || !kelvo::has_field(ctx, "result")) return;
    kelvo::require_mapping(result, "result");
    kelvo::hand_on(kelvo::field(ctx, "result"), result);
}

// --- The upper levels ------------------------------------------------------

nb::object start_testsuite(nb::handle self, nb::handle kwargs) {
    // The kind is looked up once, on the first call, and the reference is kept for later calls.
    static const ContextKind &kind = kind_of_tag("testsuite");
    Request request(self, kwargs);
    request.validate(kind.start_rows);
    nb::object current = request.current();
    // A test suite may only start when the client has no current context at all.
    if (!current.is_none()) return request.invalid_start(current, kind.cls);
    nb::object root = nb::getattr(self, "_kelvo");
    nb::object named = nb::getattr(nb::getattr(nb::getattr(root, "testsuite"), "initinfo"), "name",
                                   nb::none());
    // A suite whose init info already carries a truthy name counts as started, so a second
    // start_testsuite is refused even from an empty context.
    if (kelvo::truthy(named))
        return request.invalid_operation(nb::none(), " start testsuite already exists");
    nb::object suite = globals(kind.cls)();
    nb::setattr(root, "testsuite", suite);
    nb::setattr(suite, "archivefile", request["archivefile"]);
    suite.attr("start")();
    // The job id is filled from "name" as well as the name itself.
    nb::getattr(suite, "initinfo")
        .attr("set_args")(nb::arg("name") = request["name"], nb::arg("jobid") = request["name"],
                          nb::arg("submitter") = request["submitter"],
                          nb::arg("user") = request["user"]);
    request.push(suite);
    return nb::none();
}

nb::object start_batchrun(nb::handle self, nb::handle kwargs) {
    static const ContextKind &kind = kind_of_tag("batchrun");
    Request request(self, kwargs);
    request.validate(kind.start_rows);
    nb::object suite = request.current();
    if (!accepts_parent(kind, suite)) return request.invalid_start(suite, kind.cls);
    nb::object batchrun = nb::getattr(suite, "batchrun");
    // A batch run that has already started is left as it is, and nothing is pushed. The client's
    // current context therefore stays the suite.
    if (kelvo::truthy(batchrun.attr("isstarted")())) return nb::none();
    batchrun.attr("set_parent")(suite);
    batchrun.attr("start")();
    request.push(batchrun);
    return nb::none();
}

nb::object start_testscript(nb::handle self, nb::handle kwargs) {
    static const ContextKind &kind = kind_of_tag("testscript");
    Request request(self, kwargs);
    // Missing "taskid" and "logging" are filled with "" before validation, so the rows always see
    // them.
    for (const char *name : {"taskid", "logging"})
        if (!request.has(name)) request.fields()[name] = "";
    request.validate(kind.start_rows);
    nb::object batchrun = request.current();
    if (!accepts_parent(kind, batchrun)) return request.invalid_start(batchrun, kind.cls);
    nb::object modes = globals("LoggingMode");
    // Any "logging" value other than "filepertestcase", including the "" default, selects
    // SingleFile.
    bool per_testcase = request["logging"].equal(nb::str("filepertestcase"));
    nb::object mode = nb::getattr(modes, per_testcase ? "FilePerTestcase" : "SingleFile");
    nb::object script = globals(kind.cls)(request["logfilepath"], mode);
    batchrun.attr("add_testscript")(script, request["taskid"]);
    request.push(script);
    script.attr("set_parent")(batchrun);
    // The driver keeps the task id of the most recently started script.
    nb::setattr(self, "taskid", request["taskid"]);
    return nb::none();
}

// The common setup's description goes to the section through set_attribute.
void describe_through_attribute(const Request &request) {
    // Only pid, clienthost and description are sent, through the driver's set_attribute request.
    nb::dict attribute;
    attribute["pid"] = request["pid"];
    attribute["clienthost"] = request["clienthost"];
    attribute["description"] = request["description"];
    request.call("set_attribute", attribute);
}

// Rows, current context, parent test, duplicate, add, log-file section,
// parent and push: the road of every context that its container makes.
nb::object start_road(const ContextKind &kind, Request &request) {
    const Container &how = kind.container;
    request.validate(kind.start_rows);
    nb::object container = request.current();
    if (!accepts_parent(kind, container)) return request.invalid_start(container, kind.cls);
    // The lookup uses the id before "name" is defaulted. Because the default is set before either
    // branch, both the duplicate's hand_on and the new element's add see the same fields.
    nb::object id = request[how.id_key];
    nb::object existing = container.attr(how.lookup)(id);
    if (how.name_defaults_to_id && !request.has("name")) request.fields()["name"] = id;
    if (kelvo::truthy(existing)) {
        kelvo::hand_on(existing, request.fields());
        return report_duplicate(kind, request, container);
    }
    nb::object element = kelvo::call_named(container.attr(how.add), request.fields());
    // Only containers marked add_may_refuse treat a None from add as an invalid start.
    if (element.is_none() && how.add_may_refuse) return request.invalid_start(container, kind.cls);
    // The kind's flag chooses whether set_parent runs before or after start_logfile; exactly one
    // of these two lines runs it.
    if (how.parent_before_logfile) element.attr("set_parent")(container);
    element.attr("start_logfile")(logfile_path(kind, request, container));
    if (!how.parent_before_logfile) element.attr("set_parent")(container);
    request.push(element);
    return nb::none();
}

// The class test, the result, stop, the log-file section and the pop.
nb::object stop_road(const ContextKind &kind, Request &request) {
    const Closing &how = kind.closing;
    // The stop is refused unless the current context is an instance of the kind's class. Then, in
    // order: the result is routed, the optional hook runs, and stop and stop_logfile are called,
    // with the pop done either first or last.
    request.validate(kind.stop_rows);
    nb::object ctx = request.current();
    if (!is_a(ctx, kind.cls)) return request.invalid_stop(ctx, globals(kind.cls));
    if (how.result == StopResult::set_result && request.has("result"))
        request.call("set_result", request.fields());
    if (how.result == StopResult::own_element) record_own_result(request, ctx);
    if (how.before_stop) how.before_stop(request, ctx);
    if (how.pop_first) request.pop();
    ctx.attr("stop")();
    if (how.logfile) ctx.attr("stop_logfile")();
    if (!how.pop_first) request.pop();
    return nb::none();
}

void weigh_batchrun(Request &request, nb::handle batchrun) {
    // The weight is only set when "num_tasks" is given and compares greater than 0. For example, 3
    // scripts over 4 tasks gives 3 / 4 = 0.75 by true division. A value that cannot be compared
    // with 0 raises through checked.
    nb::object tasks = request.get("num_tasks");
    if (!tasks.is_valid() || !kelvo::truthy(checked(PyObject_RichCompare(
                                 tasks.ptr(), nb::int_(0).ptr(), Py_GT))))
        return;
    nb::object scripts = nb::int_(nb::len(nb::getattr(batchrun, "testscripts")));
    nb::object summary = nb::getattr(nb::getattr(nb::getattr(request.driver(), "_kelvo"),
                                                 "testsuite"),
                                     "summary");
    nb::setattr(summary, "weight", checked(PyNumber_TrueDivide(scripts.ptr(), tasks.ptr())));
}

nb::object start_common_section(const ContextKind &kind, Request &request) {
    request.validate(kind.start_rows);
    // "sectionid" is written after validation, so it is never checked against the rows. It always
    // overrides any value the client sent with the kind's first tag.
    request.fields()["sectionid"] = kind.tags[0];
    nb::object script = request.current();
    if (!accepts_parent(kind, script)) return request.invalid_start(script, kind.cls);
    request.call("start_trialsegment", request.fields());
    if (kind.description_as_attribute && request.has("description"))
        describe_through_attribute(request);
    return nb::none();
}

nb::object stop_common_section(const ContextKind &kind, Request &request) {
    request.validate(kind.stop_rows);
    nb::object section = request.current();
    // A section without a "tag" attribute compares None against the tag and is refused, like a
    // missing context.
    if (section.is_none() ||
        !nb::getattr(section, "tag", nb::none()).equal(nb::str(kind.tags[0])))
        return request.invalid_stop(section, globals(kind.cls));
    request.call("stop_trialsegment", request.fields());
    return nb::none();
}

}  // namespace contexts

}  // namespace tavdriver
