// The start and stop requests of the run tree: one start road and one stop
// road driven by a row per context kind, and the requests whose kind differs.
#include "kinds.h"
#include "request.h"

#include <vector>

namespace tavdriver {

namespace {


// --- The start road --------------------------------------------------------

enum class OnDuplicate { invalid_request, warning_only };

// How a context kind is opened inside its container; the kind's class and
// request names are its row's in the table of context kinds.
struct StartKind {
    const char *tag;                      // the kind it opens
    nb::handle (*table)();                // argument rows
    bool (*accepts)(nb::handle current);  // the kind test of the container
    const char *id_key, *lookup, *add;    // container operations for the id
    bool default_name;                    // `name` defaults to the id
    OnDuplicate on_duplicate;
    bool add_may_refuse;                  // an empty add is an invalid start
    bool parent_before_logfile;
    nb::object (*logfile_path)(const Request &request, nb::handle container);
};

nb::object requested_logfile(const Request &request, nb::handle) {
    return request["logfilepath"];
}

// A shared part without a path of its own logs into its section's file.
nb::object section_logfile(const Request &request, nb::handle section) {
    nb::object given = request.get("logfilepath");
    return given.is_valid() ? given : nb::getattr(nb::getattr(section, "logfile"), "filepath");
}

nb::object report_duplicate(const StartKind &kind, const ContextKind &context, Request &request,
                            nb::handle container) {
    nb::dict details;
    details["received_ctx"] = globals(context.cls);
    details["id"] = request[kind.id_key];
    if (kind.on_duplicate == OnDuplicate::warning_only) {
        details["err_type"] = "duplicate_id";
        details["clienthost"] = request["clienthost"];
        details["pid"] = request["pid"];
        kelvo::call_named(nb::getattr(request.driver(), "_error_msg"), details);
        return nb::none();
    }
    details["cur_ctx"] = container;
    return request.invalid("duplicate_id", details);
}

// Rows, current context, kind test, duplicate, add, log-file section, parent
// and push: the road of every context that its container makes.
nb::object start_road(const StartKind &kind, const ContextKind &context, Request &request) {
    request.validate(kind.table());
    nb::object container = request.current();
    if (!kind.accepts(container)) return request.invalid_start(container, context.cls);
    nb::object id = request[kind.id_key];
    nb::object existing = container.attr(kind.lookup)(id);
    if (kind.default_name && !request.has("name")) request.fields()["name"] = id;
    if (kelvo::truthy(existing)) {
        kelvo::hand_on(existing, request.fields());
        return report_duplicate(kind, context, request, container);
    }
    nb::object element = kelvo::call_named(container.attr(kind.add), request.fields());
    if (element.is_none() && kind.add_may_refuse)
        return request.invalid_start(container, context.cls);
    if (kind.parent_before_logfile) element.attr("set_parent")(container);
    element.attr("start_logfile")(kind.logfile_path(request, container));
    if (!kind.parent_before_logfile) element.attr("set_parent")(container);
    request.push(element);
    return nb::none();
}

bool in_script(nb::handle ctx) { return is_a(ctx, "TestScript"); }
bool in_testcase(nb::handle ctx) { return is_a(ctx, "TrialOutcome"); }
bool in_test_or_script(nb::handle ctx) {
    return is_a(ctx, "CoreTrialOutcome") || is_a(ctx, "TestScript");
}
bool tag_listed(nb::handle ctx, nb::handle cls, const char *list) {
    return kelvo::is_listed(nb::getattr(cls, list), ctx.attr("get_tag")());
}
bool in_common_section(nb::handle ctx) {
    return is_a(ctx, "TrialSegment") && tag_listed(ctx, globals("SharedPart"), "valid_parents");
}
bool in_step_container(nb::handle ctx) {
    if (is_a(ctx, "SharedPart") || is_a(ctx, "TrialStage")) return true;
    return is_a(ctx, "TrialSegment") &&
           !kelvo::is_listed(nb::getattr(globals("TrialSegment"), "common_section_tags"),
                             nb::getattr(ctx, "tag"));
}

const StartKind kTestcase = {
    .tag = "testcase",
    .table =
        [] {
            static nb::handle table = rows(
                {required("tcid"), required("logfilepath"), required("pid"), required("clienthost"),
                 optional("variance"), optional("name"), optional("xref", "dict"),
                 optional("id", "dict"), optional("description")});
            return table;
        },
    .accepts = &in_script,
    .id_key = "tcid",
    .lookup = "get_testcase",
    .add = "add_testcase",
    .default_name = true,
    .on_duplicate = OnDuplicate::invalid_request,
    .add_may_refuse = false,
    .parent_before_logfile = false,
    .logfile_path = &requested_logfile};

const StartKind kSubtest = {
    .tag = "subtest",
    .table =
        [] {
            static nb::handle table = rows(
                {required("subtcid"), required("pid"), required("clienthost"),
                 required("logfilepath"), optional("variance"), optional("name"),
                 optional("xref", "dict"), optional("id", "dict"), optional("module"),
                 optional("description"), optional("path")});
            return table;
        },
    .accepts = &in_testcase,
    .id_key = "subtcid",
    .lookup = "get_subtest",
    .add = "add_subtest",
    .default_name = true,
    .on_duplicate = OnDuplicate::warning_only,
    .add_may_refuse = false,
    .parent_before_logfile = false,
    .logfile_path = &requested_logfile};

const StartKind kSection = {
    .tag = "section",
    .table =
        [] {
            static nb::handle table = rows(
                {required("sectionid"), required("logfilepath"), required("pid"),
                 required("clienthost"), optional("extra", "dict"), optional("description")});
            return table;
        },
    .accepts = &in_test_or_script,
    .id_key = "sectionid",
    .lookup = "get_trialsegment",
    .add = "add_trialsegment",
    .default_name = false,
    .on_duplicate = OnDuplicate::invalid_request,
    .add_may_refuse = true,
    .parent_before_logfile = false,
    .logfile_path = &requested_logfile};

const StartKind kSharedPart = {
    .tag = "subSection",
    .table =
        [] {
            static nb::handle table = rows(
                {required("pid"), required("clienthost"), optional("logfilepath"),
                 optional("variance"), required("name"), optional("xref", "dict"),
                 optional("id", "dict"), optional("module"), optional("description"),
                 optional("path")});
            return table;
        },
    .accepts = &in_common_section,
    .id_key = "name",
    .lookup = "get_sharedpart",
    .add = "add_sharedpart",
    .default_name = false,
    .on_duplicate = OnDuplicate::invalid_request,
    .add_may_refuse = false,
    .parent_before_logfile = true,
    .logfile_path = &section_logfile};

const StartKind kStep = {
    .tag = "step",
    .table =
        [] {
            static nb::handle table = rows(
                {required("id"), required("index"), required("logfilepath"), required("name"),
                 required("continue_", "bool")});
            return table;
        },
    .accepts = &in_step_container,
    .id_key = "id",
    .lookup = "get_trialstage",
    .add = "add_trialstage",
    .default_name = false,
    .on_duplicate = OnDuplicate::invalid_request,
    .add_may_refuse = false,
    .parent_before_logfile = false,
    .logfile_path = &requested_logfile};

// --- The stop road ---------------------------------------------------------

enum class StopResult { none, set_result, own_element };

// How a context kind is closed; the current context must be of the kind's class.
struct StopKind {
    const char *tag;  // the kind it closes
    nb::handle (*table)();
    StopResult result;
    bool logfile;    // close the log-file section
    bool pop_first;  // pop before stop (the upper levels)
    void (*before_stop)(Request &request, nb::handle ctx) = nullptr;
};

nb::handle client_and_result_rows() {
    static nb::handle table =
        rows({required("pid"), required("clienthost"), optional("result", "dict")});
    return table;
}

// A step keeps the result sent with its stop as it was sent, uncounted.
void record_own_result(Request &request, nb::handle ctx) {
    nb::object result = request.get("result");
    if (!result.is_valid() || !kelvo::has_field(ctx, "result")) return;
    kelvo::require_mapping(result, "result");
    kelvo::hand_on(kelvo::field(ctx, "result"), result);
}

// The kind test, the result, stop, the log-file section and the pop.
nb::object stop_road(const StopKind &kind, const ContextKind &context, Request &request) {
    request.validate(kind.table());
    nb::object ctx = request.current();
    if (!is_a(ctx, context.cls)) return request.invalid_stop(ctx, globals(context.cls));
    if (kind.result == StopResult::set_result && request.has("result"))
        request.call("set_result", request.fields());
    if (kind.result == StopResult::own_element) record_own_result(request, ctx);
    if (kind.before_stop) kind.before_stop(request, ctx);
    if (kind.pop_first) request.pop();
    ctx.attr("stop")();
    if (kind.logfile) ctx.attr("stop_logfile")();
    if (!kind.pop_first) request.pop();
    return nb::none();
}

// The weight of the testsuite's summary: test scripts per announced task.
void weigh_batchrun(Request &request, nb::handle batchrun) {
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

const StopKind kStopTestsuite = {.tag = "testsuite", .table = &identity_rows,
                                 .result = StopResult::none, .logfile = false, .pop_first = true};
const StopKind kStopBatchrun = {.tag = "batchrun", .table = &identity_rows,
                                .result = StopResult::none, .logfile = false, .pop_first = true,
                                .before_stop = &weigh_batchrun};
const StopKind kStopScript = {.tag = "testscript", .table = &identity_rows,
                              .result = StopResult::none, .logfile = false, .pop_first = false};
const StopKind kStopTestcase = {.tag = "testcase", .table = &identity_rows,
                                .result = StopResult::set_result, .logfile = true,
                                .pop_first = false};
const StopKind kStopSubtest = {.tag = "subtest", .table = &identity_rows,
                               .result = StopResult::set_result, .logfile = true,
                               .pop_first = false};
const StopKind kStopSection = {.tag = "section", .table = &client_and_result_rows,
                               .result = StopResult::set_result, .logfile = true,
                               .pop_first = false};
const StopKind kStopSharedPart = {.tag = "subSection", .table = &client_and_result_rows,
                                  .result = StopResult::set_result, .logfile = true,
                                  .pop_first = false};
const StopKind kStopStep = {.tag = "step", .table = &identity_rows,
                            .result = StopResult::own_element, .logfile = true, .pop_first = false};
const StopKind kStopTavHandler = {.tag = "tavhandler", .table = &identity_rows,
                                  .result = StopResult::none, .logfile = false, .pop_first = false};

// --- The upper levels ------------------------------------------------------

// The argument rows of start_testsuite.
nb::handle start_testsuite_rows() {
    static nb::handle table =
        rows({required("name"), required("submitter"), required("user"), required("archivefile"),
              required("pid"), required("clienthost")});
    return table;
}

nb::object start_testsuite(nb::handle self, nb::handle kwargs) {
    Request request(self, kwargs);
    request.validate(start_testsuite_rows());
    nb::object current = request.current();
    if (!current.is_none()) return request.invalid_start(current, "TestSuite");
    nb::object root = nb::getattr(self, "_kelvo");
    nb::object named = nb::getattr(nb::getattr(nb::getattr(root, "testsuite"), "initinfo"), "name",
                                   nb::none());
    if (kelvo::truthy(named))
        return request.invalid_operation(nb::none(), " start testsuite already exists");
    nb::object suite = globals("TestSuite")();
    nb::setattr(root, "testsuite", suite);
    nb::setattr(suite, "archivefile", request["archivefile"]);
    suite.attr("start")();
    nb::getattr(suite, "initinfo")
        .attr("set_args")(nb::arg("name") = request["name"], nb::arg("jobid") = request["name"],
                          nb::arg("submitter") = request["submitter"],
                          nb::arg("user") = request["user"]);
    request.push(suite);
    return nb::none();
}

nb::object start_batchrun(nb::handle self, nb::handle kwargs) {
    Request request(self, kwargs);
    request.validate(identity_rows());
    nb::object suite = request.current();
    if (!is_a(suite, "TestSuite")) return request.invalid_start(suite, "BatchRun");
    nb::object batchrun = nb::getattr(suite, "batchrun");
    if (kelvo::truthy(batchrun.attr("isstarted")())) return nb::none();
    batchrun.attr("set_parent")(suite);
    batchrun.attr("start")();
    request.push(batchrun);
    return nb::none();
}

// The argument rows of start_testscript; taskid and logging default to "".
nb::handle start_testscript_rows() {
    static nb::handle table =
        rows({required("pid"), required("clienthost"), required("logfilepath"), optional("taskid"),
              optional("logging")});
    return table;
}

nb::object start_testscript(nb::handle self, nb::handle kwargs) {
    Request request(self, kwargs);
    for (const char *name : {"taskid", "logging"})
        if (!request.has(name)) request.fields()[name] = "";
    request.validate(start_testscript_rows());
    nb::object batchrun = request.current();
    if (!is_a(batchrun, "BatchRun")) return request.invalid_start(batchrun, "TestScript");
    nb::object modes = globals("LoggingMode");
    bool per_testcase = request["logging"].equal(nb::str("filepertestcase"));
    nb::object mode = nb::getattr(modes, per_testcase ? "FilePerTestcase" : "SingleFile");
    nb::object script = globals("TestScript")(request["logfilepath"], mode);
    batchrun.attr("add_testscript")(script, request["taskid"]);
    request.push(script);
    script.attr("set_parent")(batchrun);
    nb::setattr(self, "taskid", request["taskid"]);
    return nb::none();
}

// --- The common sections ---------------------------------------------------

// A common section's argument rows; its requests are its kind's.
struct CommonPair {
    const char *tag;
    nb::handle (*start_table)();
    nb::handle (*stop_table)();
};

nb::handle common_start_rows() {
    static nb::handle table =
        rows({required("logfilepath"), required("pid"), required("clienthost"), optional("name"),
              optional("module"), optional("description"), optional("path")});
    return table;
}
nb::handle common_cleanup_rows() {
    static nb::handle table =
        rows({required("logfilepath"), required("pid"), required("clienthost"),
              optional("extra", "dict"), optional("description")});
    return table;
}

const std::vector<CommonPair> &common_pairs() {
    static const std::vector<CommonPair> pairs = {
        {.tag = "commonSetup", .start_table = &common_start_rows,
         .stop_table = &client_and_result_rows},
        {.tag = "commonVerify", .start_table = &common_start_rows, .stop_table = &identity_rows},
        {.tag = "commonCleanup", .start_table = &common_cleanup_rows, .stop_table = &identity_rows},
        {.tag = "commonModify", .start_table = &common_start_rows, .stop_table = &identity_rows},
    };
    return pairs;
}

// The common setup's description goes to the section through set_attribute.
void describe_common_setup(const Request &request) {
    nb::dict attribute;
    attribute["pid"] = request["pid"];
    attribute["clienthost"] = request["clienthost"];
    attribute["description"] = request["description"];
    request.call("set_attribute", attribute);
}

nb::object start_common(const CommonPair &pair, const ContextKind &context, Request &request) {
    request.validate(pair.start_table());
    request.fields()["sectionid"] = pair.tag;
    nb::object script = request.current();
    if (!is_a(script, "TestScript")) return request.invalid_start(script, context.cls);
    request.call("start_trialsegment", request.fields());
    if (std::string(pair.tag) == "commonSetup" && request.has("description"))
        describe_common_setup(request);
    return nb::none();
}

nb::object stop_common(const CommonPair &pair, const ContextKind &context, Request &request) {
    request.validate(pair.stop_table());
    nb::object section = request.current();
    if (section.is_none() || !nb::getattr(section, "tag", nb::none()).equal(nb::str(pair.tag)))
        return request.invalid_stop(section, globals(context.cls));
    request.call("stop_trialsegment", request.fields());
    return nb::none();
}

// The request `name`, whose body is one road over one kind of context,
// checked against `table`.
template <typename Kind>
void add_road(Operations &ops, const char *name,
              nb::object (*road)(const Kind &, const ContextKind &, Request &), const Kind &kind,
              const ContextKind &context, nb::handle table) {
    ops.arguments(name, table);
    ops.add(name,
            [road, &kind, &context](nb::handle self, nb::handle kwargs) {
                Request request(self, kwargs);
                return road(kind, context, request);
            },
            nb::arg("kwargs").none());
}

// The kinds opened and closed by the shared roads.
const StartKind *const kStartRoads[] = {&kTestcase, &kSubtest, &kSection, &kSharedPart, &kStep};
const StopKind *const kStopRoads[] = {&kStopTestsuite, &kStopBatchrun, &kStopScript,
                                      &kStopTestcase,  &kStopSubtest,  &kStopSection,
                                      &kStopSharedPart, &kStopStep,    &kStopTavHandler};

}  // namespace

void add_context_operations(Operations &ops) {
    ops.add("start_testsuite", &start_testsuite, nb::arg("kwargs").none());
    ops.arguments("start_testsuite", start_testsuite_rows());
    ops.add("start_batchrun", &start_batchrun, nb::arg("kwargs").none());
    ops.arguments("start_batchrun", identity_rows());
    ops.add("start_testscript", &start_testscript, nb::arg("kwargs").none());
    ops.arguments("start_testscript", start_testscript_rows());
    for (const StartKind *kind : kStartRoads) {
        const ContextKind &context = kind_of_tag(kind->tag);
        add_road(ops, context.start, &start_road, *kind, context, kind->table());
    }
    for (const StopKind *kind : kStopRoads) {
        const ContextKind &context = kind_of_tag(kind->tag);
        add_road(ops, context.stop, &stop_road, *kind, context, kind->table());
    }
    for (const CommonPair &pair : common_pairs()) {
        const ContextKind &context = kind_of_tag(pair.tag);
        add_road(ops, context.start, &start_common, pair, context, pair.start_table());
        add_road(ops, context.stop, &stop_common, pair, context, pair.stop_table());
    }
}

}  // namespace tavdriver
