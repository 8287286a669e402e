// Leaf contexts: the nine handler-section kinds, harness handlers, plan hooks
// and the clean phase.
#include "requests/roads.h"


namespace tavdriver {

namespace handler_sections {

// --- Handler sections ------------------------------------------------------

bool is_any(nb::handle ctx, nb::handle classes) {
    // `classes` becomes a tuple, so a list of classes works too. A failed check (-1) raises the
    // pending Python error instead of reading as false.
    int result = PyObject_IsInstance(ctx.ptr(), nb::tuple(classes).ptr());
    if (result < 0) throw nb::python_error();
    return result == 1;
}

// The log file of a new handler section: the one named, else its parent's.
nb::object handler_log_path(nb::handle logfilepath, nb::handle parent) {
    // Any falsy value, none or an empty string, falls back to the parent's path. For example, ""
    // with a parent path "a.log" gives "a.log".
    if (kelvo::truthy(logfilepath)) return nb::borrow(logfilepath);
    return parent.attr("get_logfilepath")();
}

// The start roads have tested the context by their kinds' rows already; the
// test here is for the driver's local callers.
nb::object start_infrahandlersection(nb::handle self, nb::handle tag, nb::handle name,
                                     nb::handle cur_ctx, nb::handle valid_contexts,
                                     nb::handle clienthost, nb::handle pid,
                                     nb::handle logfilepath) {
    // Each refusal is passed to hand_over_invalid with the caller's client identity, and its
    // result becomes the start's return value.
    auto invalid = [&](const InvalidType &type, nb::dict details) {
        return hand_over_invalid(self, type, clienthost, pid, details);
    };
    // A missing current context is refused before is_any is asked.
    if (cur_ctx.is_none() || !is_any(cur_ctx, valid_contexts)) {
        nb::dict details;
        details["cur_ctx"] = cur_ctx;
        details["received_ctx"] = globals("InfraHandlerSection");
        return invalid(kInvalidStartRequest, details);
    }
    // A second section with the same tag and name under one context is refused before any section
    // is created.
    if (kelvo::truthy(cur_ctx.attr("get_infrahandler")(tag, name))) {
        nb::dict details;
        details["tag"] = tag;
        details["name"] = name;
        return invalid(kDuplicateInfrahandler, details);
    }
    nb::object section = globals("InfraHandlerSection")(tag, name);
    // The section is linked to its parent before it starts, since the parent is also where its log
    // path may come from.
    section.attr("set_parent")(cur_ctx);
    section.attr("start")();
    nb::object path = handler_log_path(logfilepath, cur_ctx);
    // When both the given path and the parent's are empty, no log file is started; the section is
    // still pushed.
    if (!nb::str("").equal(path)) section.attr("start_logfile")(path);
    // The push goes through the driver's `_push_context`, so the section lands on the calling
    // client's stack.
    self.attr("_push_context")(section, clienthost, pid);
    return section;
}

nb::object stop_infrahandlersection(nb::handle self, nb::handle clienthost, nb::handle pid,
                                    nb::handle tag) {
    nb::object section = current_context(self, clienthost, pid);
    // When expected_instead yields an object, the stop is refused, naming the current context and
    // that object, and nothing is stopped or popped.
    nb::object expected = roads::expected_instead(section, "InfraHandlerSection", tag);
    if (expected.is_valid()) {
        nb::dict details;
        details["cur_ctx"] = section;
        details["received_ctx"] = expected;
        return hand_over_invalid(self, kInvalidStopRequest, clienthost, pid, details);
    }
    // The order is stop, close the log file, then pop; stop_logfile is called even when no log
    // file was started.
    section.attr("stop")();
    section.attr("stop_logfile")();
    self.attr("_pop_context")(clienthost, pid);
    return nb::none();
}

// --- Harness handlers, plan hooks, the clean phase -------------------------

nb::object start_tavhandler(const ContextKind &kind, Request &request) {
    nb::object parent = request.current();
    nb::object handler = globals(kind.cls)();
    // The handler takes the request's given values, then joins its parent's `tavhandlers` list
    // before it starts and is pushed.
    kelvo::hand_on(handler, request.given_values());
    handler.attr("set_parent")(parent);
    kelvo::field(parent, "tavhandlers").attr("append")(handler);
    handler.attr("start")();
    request.push(handler);
    return nb::none();
}

nb::object add_testscript_tavhandler(Request &request) {
    nb::object script = request.current();
    // A plan hook is never pushed: it is only appended to the current script's init info, so the
    // context stack is unchanged.
    nb::object hook = globals("PlanHook")();
    kelvo::call_named(hook.attr("set_args"), request.given_values());
    nb::getattr(nb::getattr(script, "initinfo"), "tavhandlers").attr("append")(hook);
    return nb::none();
}

nb::object suite_of(const Request &request) {
    return nb::getattr(nb::getattr(request.driver(), "_kelvo"), "testsuite");
}

// This returns the clean the suite holds; it is not created here.
nb::object held_clean(Request &request) { return nb::getattr(suite_of(request), "clean"); }

// A new clean replaces any the suite held. The suite is read from the driver, not from the current
// context.
nb::object start_clean(const ContextKind &kind, Request &request) {
    nb::object suite = suite_of(request);
    nb::object clean = globals(kind.cls)();
    nb::setattr(suite, "clean", clean);
    clean.attr("start")();
    request.push(clean);
    return nb::none();
}

// The methods whose last parameter has a default.
nb::object start_infrahandlersection_method(const RequestRow &row) {
    // `logfilepath` defaults to none, which handler_log_path treats as absent, so the parent's
    // path is used.
    return nb::cpp_function(&start_infrahandlersection, nb::name(row.name), nb::is_method(),
                            nb::arg("tag").none(), nb::arg("name").none(),
                            nb::arg("cur_ctx").none(), nb::arg("valid_contexts").none(),
                            nb::arg("clienthost").none(), nb::arg("pid").none(),
                            nb::arg("logfilepath").none() = nb::none());
}
nb::object stop_infrahandlersection_method(const RequestRow &row) {
    // `tag` defaults to the empty string.
    return nb::cpp_function(&stop_infrahandlersection, nb::name(row.name), nb::is_method(),
                            nb::arg("clienthost").none(), nb::arg("pid").none(),
                            nb::arg("tag").none() = "");
}

}  // namespace handler_sections

}  // namespace tavdriver
