// Leaf contexts: the nine handler-section kinds, harness handlers, plan hooks
// and the clean phase.
#include "kinds.h"
#include "request.h"

#include "kelvo/shared.h"

#include <string>
#include <vector>

namespace tavdriver {

namespace {


// --- Handler sections ------------------------------------------------------

struct HandlerKind {
    // A start and stop request pair for a handler-section kind, as registered by
    // add_handler_operations.
    const char *tag;  // its requests are its kind's
    std::vector<const char *> parents;  // classes allowed as parent
    const char *kept_in;                // the parent's list, or its slot
    // When true, kept_in names an attribute of the parent that is set to the section, instead of a
    // list the section is appended to.
    bool single_slot = false;
    nb::handle (*start_table)();
    // These names are read after validation only to demand their presence, since the start table
    // has no row for them.
    std::vector<const char *> read_without_row = {};  // must be present all the same
    nb::handle (*stop_table)();
};

nb::handle host_pid() {
    // Each table is built once, on its first call, and the same handle is returned afterwards.
    static nb::handle table = rows({required("clienthost"), required("pid")});
    return table;
}
nb::handle pid_only() {
    static nb::handle table = rows({required("pid")});
    return table;
}
nb::handle no_rows() {
    static nb::handle table = rows({});
    return table;
}
// Differs from setup_start only by the required "name"; setupHandler demands its name through
// read_without_row instead.
nb::handle named_start() {
    static nb::handle table =
        rows({required("pid"), required("clienthost"), required("name"), optional("logfilepath")});
    return table;
}
nb::handle setup_start() {
    static nb::handle table =
        rows({required("pid"), required("clienthost"), optional("logfilepath")});
    return table;
}

const std::vector<HandlerKind> &handler_kinds() {
    // The vector is static, so the references to its elements captured by add_handler_operations
    // stay valid for the life of the program.
    static const std::vector<HandlerKind> kinds = {
        {.tag = "setupHandler", .parents = {"TestSuite"}, .kept_in = "setuphandlers",
         .start_table = &setup_start, .read_without_row = {"name"}, .stop_table = &pid_only},
        {.tag = "prerunHandler", .parents = {"TestSuite"}, .kept_in = "prerunhandlers",
         .start_table = &named_start, .stop_table = &host_pid},
        {.tag = "postrunHandler", .parents = {"TestSuite"}, .kept_in = "postrunhandlers",
         .start_table = &identity_rows, .read_without_row = {"name", "logfilepath"},
         .stop_table = &host_pid},
        {.tag = "reportHandler", .parents = {"TestSuite"}, .kept_in = "reporthandler",
         .single_slot = true, .start_table = &named_start, .stop_table = &host_pid},
        {.tag = "pretestHandler", .parents = {"TestScript"}, .kept_in = "pretesthandlers",
         .start_table = &named_start, .stop_table = &host_pid},
        {.tag = "posttestHandler", .parents = {"TestScript"}, .kept_in = "posttesthandlers",
         .start_table = &named_start, .stop_table = &identity_rows},
        {.tag = "pretestcaseHandler", .parents = {"TrialOutcome"}, .kept_in = "pretestcasehandlers",
         .start_table = &named_start, .stop_table = &identity_rows},
        {.tag = "posttestcaseHandler", .parents = {"TrialOutcome"},
         .kept_in = "posttestcasehandlers", .start_table = &no_rows,
         .read_without_row = {"clienthost", "pid", "name", "logfilepath"}, .stop_table = &pid_only},
        {.tag = "trialoutcomeHandler", .parents = {"CoreTrialOutcome"},
         .kept_in = "trialoutcomehandlers", .start_table = &named_start, .stop_table = &pid_only},
    };
    return kinds;
}

bool is_any(nb::handle ctx, nb::handle classes) {
    // The classes are passed as a tuple, so a match with any one of them is enough. An error from
    // the check is raised rather than returned as false.
    int result = PyObject_IsInstance(ctx.ptr(), nb::tuple(classes).ptr());
    if (result < 0) throw nb::python_error();
    return result == 1;
}

// The log file of a new handler section: the one named, else its parent's.
nb::object handler_log_path(nb::handle logfilepath, nb::handle parent) {
    // An empty or None path falls back to the parent's log file path.
    if (kelvo::truthy(logfilepath)) return nb::borrow(logfilepath);
    return parent.attr("get_logfilepath")();
}

nb::object start_infrahandlersection(nb::handle self, nb::handle tag, nb::handle name,
                                     nb::handle cur_ctx, nb::handle valid_contexts,
                                     nb::handle clienthost, nb::handle pid,
                                     nb::handle logfilepath) {
    auto invalid = [&](const char *type, nb::dict details) {
        return hand_over_invalid(self, type, clienthost, pid, details);
    };
    // A missing context, or one that is none of the valid parent classes, is an invalid start.
    if (cur_ctx.is_none() || !is_any(cur_ctx, valid_contexts)) {
        nb::dict details;
        details["cur_ctx"] = cur_ctx;
        details["received_ctx"] = globals("InfraHandlerSection");
        return invalid("invalid_start_request", details);
    }
    // A parent may hold only one handler section for a given tag and name pair.
    if (kelvo::truthy(cur_ctx.attr("get_infrahandler")(tag, name))) {
        nb::dict details;
        details["tag"] = tag;
        details["name"] = name;
        return invalid("duplicate_infrahandler", details);
    }
    nb::object section = globals("InfraHandlerSection")(tag, name);
    section.attr("set_parent")(cur_ctx);
    section.attr("start")();
    nb::object path = handler_log_path(logfilepath, cur_ctx);
    // When the path ends up as "" (none given and the parent reports ""), the section runs without
    // a log file.
    if (!nb::str("").equal(path)) section.attr("start_logfile")(path);
    // The section becomes the client's current context only after it has started.
    self.attr("_push_context")(section, clienthost, pid);
    return section;
}

nb::object stop_infrahandlersection(nb::handle self, nb::handle clienthost, nb::handle pid,
                                    nb::handle tag) {
    nb::object section = current_context(self, clienthost, pid);
    auto invalid_stop = [&](nb::handle received) {
        nb::dict details;
        details["cur_ctx"] = section;
        details["received_ctx"] = received;
        return hand_over_invalid(self, "invalid_stop_request", clienthost, pid, details);
    };
    if (!is_a(section, "InfraHandlerSection")) return invalid_stop(globals("InfraHandlerSection"));
    // The tag is only compared when it is truthy. The bound default "" therefore skips the check,
    // and any handler section can be stopped.
    if (kelvo::truthy(tag) && !section.attr("get_tag")().equal(tag))
        return invalid_stop(globals("InfraHandlerSection")(tag));
    // Stopping happens in this order: the section, then its log file, then the pop from the
    // client's context stack.
    section.attr("stop")();
    section.attr("stop_logfile")();
    self.attr("_pop_context")(clienthost, pid);
    return nb::none();
}

void start_handler(const HandlerKind &kind, Request &request) {
    request.validate(kind.start_table());
    for (const char *name : kind.read_without_row) request[name];
    nb::object parent = request.current();
    nb::object logfilepath = request.get("logfilepath");
    nb::list parents;
    for (const char *cls : kind.parents) parents.append(globals(cls));
    // The start goes through the driver's bound `_start_infrahandlersection`. An absent
    // "logfilepath" is passed as None.
    nb::object section = request.driver().attr("_start_infrahandlersection")(
        kind.tag, request["name"], parent, parents, request["clienthost"], request["pid"],
        logfilepath.is_valid() ? logfilepath : nb::none());
    // When the start returns None, the section is stored nowhere on the parent.
    if (section.is_none()) return;
    if (kind.single_slot)
        nb::setattr(parent, kind.kept_in, section);
    else
        kelvo::owned(parent, kind.kept_in).attr("append")(section);
}

void stop_handler(const HandlerKind &kind, Request &request) {
    request.validate(kind.stop_table());
    // Passing the kind's tag means a stop request for one handler kind refuses a section of
    // another kind.
    request.driver().attr("_stop_infrahandlersection")(request["clienthost"], request["pid"],
                                                       kind.tag);
}

// --- Harness handlers, plan hooks, the clean phase -------------------------

// The argument rows of start_tavhandler.
nb::handle start_tavhandler_rows() {
    static nb::handle table =
        rows({required("pid"), required("clienthost"), required("name"), optional("condition")});
    return table;
}

nb::object start_tavhandler(nb::handle self, nb::handle kwargs) {
    Request request(self, kwargs);
    request.validate(start_tavhandler_rows());
    nb::object parent = request.current();
    // A harness handler may start under a CoreTrialOutcome or a TrialSegment; anything else is an
    // invalid start.
    if (!is_a(parent, "CoreTrialOutcome") && !is_a(parent, "TrialSegment"))
        return request.invalid_start(parent, "TavHandler");
    nb::object handler = globals("TavHandler")();
    nb::dict values;
    values["name"] = request["name"];
    // "condition" is only handed on when the client sent it.
    if (request.has("condition")) values["condition"] = request["condition"];
    kelvo::hand_on(handler, values);
    handler.attr("set_parent")(parent);
    // The handler is linked to its parent and listed in the parent's tavhandlers before it starts
    // and is pushed.
    kelvo::owned(parent, "tavhandlers").attr("append")(handler);
    handler.attr("start")();
    request.push(handler);
    return nb::none();
}

// The argument rows of add_testscript_tavhandler.
nb::handle add_testscript_tavhandler_rows() {
    static nb::handle table =
        rows({required("pid"), required("clienthost"), required("name"), required("criteria"),
              optional("type")});
    return table;
}

nb::object add_testscript_tavhandler(nb::handle self, nb::handle kwargs) {
    Request request(self, kwargs);
    // "type" defaults to "testcase" before validation, so the optional row is always filled.
    if (!request.has("type")) request.fields()["type"] = "testcase";
    request.validate(add_testscript_tavhandler_rows());
    nb::object script = request.current();
    if (!is_a(script, "TestScript"))
        return request.invalid_operation(script, "add testscript tavhandler");
    nb::object hook = globals("PlanHook")();
    hook.attr("set_args")(nb::arg("name") = request["name"],
                          nb::arg("criteria") = request["criteria"],
                          nb::arg("type") = request["type"]);
    // The hook is only added to the script's init info. It is never pushed, so the current context
    // does not change.
    nb::getattr(nb::getattr(script, "initinfo"), "tavhandlers").attr("append")(hook);
    return nb::none();
}

nb::handle clean_rows() {
    static nb::handle table =
        rows({required("pid"), required("clienthost"), optional("logfilepath")});
    return table;
}

nb::object start_clean(nb::handle self, nb::handle kwargs) {
    Request request(self, kwargs);
    request.validate(clean_rows());
    nb::object suite_ctx = request.current();
    // The suite is the driver's own, not the current context. For that reason, the duplicate check
    // runs before the class check.
    nb::object suite = nb::getattr(nb::getattr(self, "_kelvo"), "testsuite");
    if (kelvo::truthy(nb::getattr(suite, "clean"))) {
        // A second clean is refused even when the current context is a suite.
        log_at(self, "debug", "Clean already exists. Only 1 clean is permitted.");
        return request.invalid_start(suite_ctx, "Clean");
    }
    if (!is_a(suite_ctx, "TestSuite")) return request.invalid_start(suite_ctx, "Clean");
    nb::object clean = globals("Clean")();
    nb::setattr(suite, "clean", clean);
    clean.attr("start")();
    request.push(clean);
    return nb::none();
}

nb::object stop_clean(nb::handle self, nb::handle kwargs) {
    Request request(self, kwargs);
    request.validate(clean_rows());
    nb::object clean = request.current();
    if (!is_a(clean, "Clean")) return request.invalid_stop(clean, globals("Clean"));
    clean.attr("stop")();
    // The pop comes only after the clean has stopped.
    request.pop();
    return nb::none();
}

}  // namespace

void add_handler_operations(Operations &ops) {
    // Each kind gets argument tables and start and stop methods. The lambdas return nothing, so
    // each request returns None to Python.
    for (const HandlerKind &kind : handler_kinds()) {
        const ContextKind &context = kind_of_tag(kind.tag);
        ops.arguments(context.start, kind.start_table());
        ops.arguments(context.stop, kind.stop_table());
        ops.add(context.start,
                [&kind](nb::handle self, nb::handle kwargs) {
                    Request request(self, kwargs);
                    start_handler(kind, request);
                },
                nb::arg("kwargs").none());
        ops.add(context.stop,
                [&kind](nb::handle self, nb::handle kwargs) {
                    Request request(self, kwargs);
                    stop_handler(kind, request);
                },
                nb::arg("kwargs").none());
    }
    // `_stop_infrahandlersection` below defaults its tag to "", which turns off the tag check in
    // stop_infrahandlersection.
    ops.add("_start_infrahandlersection", &start_infrahandlersection, nb::arg("tag").none(),
            nb::arg("name").none(), nb::arg("cur_ctx").none(), nb::arg("valid_contexts").none(),
            nb::arg("clienthost").none(), nb::arg("pid").none(),
            nb::arg("logfilepath").none() = nb::none());
    ops.add("_stop_infrahandlersection", &stop_infrahandlersection, nb::arg("clienthost").none(),
            nb::arg("pid").none(), nb::arg("tag").none() = "");
    // Each operation below is registered together with the argument table its own body validates
    // against.
    ops.add("start_tavhandler", &start_tavhandler, nb::arg("kwargs").none());
    ops.arguments("start_tavhandler", start_tavhandler_rows());
    ops.add("add_testscript_tavhandler", &add_testscript_tavhandler, nb::arg("kwargs").none());
    ops.arguments("add_testscript_tavhandler", add_testscript_tavhandler_rows());
    ops.add("start_clean", &start_clean, nb::arg("kwargs").none());
    ops.arguments("start_clean", clean_rows());
    ops.add("stop_clean", &stop_clean, nb::arg("kwargs").none());
    ops.arguments("stop_clean", clean_rows());
}

}  // namespace tavdriver
