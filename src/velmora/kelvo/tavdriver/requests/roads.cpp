// The start and stop requests of the context kinds: one start road and one
// stop road over the kind's row, which test the client's current context and
// lead to the kind's body (a container's, a common section's, a handler
// section's, or a body of its own).
#include "requests/roads.h"

#include <stdexcept>
#include <string>

namespace tavdriver {

namespace roads {

// --- Contexts that a container holds ----------------------------------------

nb::object logfile_path(const ContextKind &kind, const Request &request, nb::handle container) {
    if (kind.container.logfile == LogFile::requested) return request["logfilepath"];
    nb::object given = request.get("logfilepath");
    return given.is_valid() ? given : nb::getattr(nb::getattr(container, "logfile"), "filepath");
}

nb::object report_duplicate(const ContextKind &kind, Request &request, nb::handle container) {
    nb::dict details;
    details["received_ctx"] = globals(kind.cls);
    details["id"] = request[kind.container.id_key];
    if (kind.container.on_duplicate == OnDuplicate::warning_only) {
        details["err_type"] = kDuplicateId.name;
        details["clienthost"] = request["clienthost"];
        details["pid"] = request["pid"];
        kelvo::call_named(nb::getattr(request.driver(), "_error_msg"), details);
        return nb::none();
    }
    details["cur_ctx"] = container;
    return request.invalid(kDuplicateId, details);
}

// The id of the new child: text, since its container finds it by its id and
// the job's answers (the results map, the reports, lookups by id) name it by
// it. The checks let a present nil pass; an id refuses it as any other value
// that is not text.
nb::object child_id(const Container &how, const Request &request) {
    nb::object id = request[how.id_key];
    kelvo::require_text(id, how.id_key);
    return id;
}

// Duplicate, add, log-file section, parent and push: the body of every
// context that its container makes.
nb::object start_in_container(const ContextKind &kind, Request &request) {
    const Container &how = kind.container;
    nb::object id = child_id(how, request);
    nb::object container = request.current();
    nb::object existing = container.attr(how.lookup)(id);
    if (how.name_defaults_to_id && !request.has("name")) request.fields()["name"] = id;
    if (kelvo::truthy(existing)) {
        kelvo::hand_on(existing, request.fields());
        return report_duplicate(kind, request, container);
    }
    nb::object element = kelvo::call_named(container.attr(how.add), request.fields());
    if (element.is_none() && how.add_may_refuse) return request.invalid_start(container, kind.cls);
    if (how.parent_before_logfile) element.attr("set_parent")(container);
    element.attr("start_logfile")(logfile_path(kind, request, container));
    if (!how.parent_before_logfile) element.attr("set_parent")(container);
    request.push(element);
    return nb::none();
}

// A step keeps the result sent with its stop as it was sent, uncounted.
void record_own_result(Request &request, nb::handle ctx) {
    nb::object result = request.get("result");
    if (!result.is_valid() || !kelvo::has_field(ctx, "result")) return;
    kelvo::hand_on(kelvo::field(ctx, "result"), request.typed("result"));
}

// The result, stop, the log-file section and the pop.
nb::object stop_in_container(const ContextKind &kind, Request &request) {
    const Closing &how = kind.closing;
    nb::object ctx = request.current();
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

// --- Common sections ----------------------------------------------------------

// The common setup's description goes to the section through set_attribute.
void describe_through_attribute(const Request &request) {
    nb::dict attribute;
    attribute["pid"] = request["pid"];
    attribute["clienthost"] = request["clienthost"];
    attribute["description"] = request["description"];
    request.call("set_attribute", attribute);
}

nb::object start_common_section(const ContextKind &kind, Request &request) {
    request.fields()["sectionid"] = kind.tags[0];
    request.call("start_trialsegment", request.fields());
    if (kind.description_as_attribute && request.has("description"))
        describe_through_attribute(request);
    return nb::none();
}

nb::object stop_common_section(const ContextKind &, Request &request) {
    request.call("stop_trialsegment", request.fields());
    return nb::none();
}

// --- Handler sections -------------------------------------------------------

nb::object start_handler_section(const ContextKind &kind, Request &request) {
    // The keys that the row requires without checking them must be present all the same.
    for (const Key &key : request.row().keys)
        if (key.required && !key.checked) request[key.name];
    nb::object parent = request.current();
    nb::object logfilepath = request.get("logfilepath");
    nb::list parents;
    for (const char *cls : kind.parents.classes) parents.append(globals(cls));
    nb::object section = request.driver().attr("_start_infrahandlersection")(
        kind.tags[0], request["name"], parent, parents, request["clienthost"], request["pid"],
        logfilepath.is_valid() ? logfilepath : nb::none());
    if (section.is_none()) return nb::none();
    if (kind.handler.single_slot)
        nb::setattr(parent, kind.handler.kept_in, section);
    else
        kelvo::field(parent, kind.handler.kept_in).attr("append")(section);
    return nb::none();
}

nb::object stop_handler_section(const ContextKind &kind, Request &request) {
    request.driver().attr("_stop_infrahandlersection")(request["clienthost"], request["pid"],
                                                       kind.tags[0]);
    return nb::none();
}

}  // namespace roads

namespace {

// --- The one start road and the one stop road --------------------------------

// A handler section's road tests the current context in
// _start/_stop_infrahandlersection, whose callers rely on that test.
bool tests_context(Road road) { return road != Road::handler_section; }

RoadBody start_body(const ContextKind &kind) {
    switch (kind.opened_by) {
    case Road::own: return kind.own_start;
    case Road::container: return &roads::start_in_container;
    case Road::common_section: return &roads::start_common_section;
    case Road::handler_section: return &roads::start_handler_section;
    }
    throw std::logic_error(std::string("no start road for ") + kind.cls);
}

RoadBody stop_body(const ContextKind &kind) {
    switch (kind.closed_by) {
    case Road::container: return &roads::stop_in_container;
    case Road::common_section: return &roads::stop_common_section;
    case Road::handler_section: return &roads::stop_handler_section;
    case Road::own: break;
    }
    throw std::logic_error(std::string("no stop road for ") + kind.cls);
}

// Whether `ctx` is a context that a stop of `kind` closes: a common section
// by its tag, any other kind by its class.
bool closes(const ContextKind &kind, nb::handle ctx) {
    if (kind.closed_by != Road::common_section) return is_a(ctx, kind.cls);
    return !ctx.is_none() && nb::getattr(ctx, "tag", nb::none()).equal(nb::str(kind.tags[0]));
}

// The current context must be one that the kind opens in; then the body.
nb::object start_road(const ContextKind &kind, Request &request) {
    if (tests_context(kind.opened_by)) {
        nb::object parent = request.current();
        if (!accepts_parent(kind, parent)) return request.invalid_start(parent, kind.cls);
    }
    return start_body(kind)(kind, request);
}

// The current context must be one of the kind; then the body.
nb::object stop_road(const ContextKind &kind, Request &request) {
    if (tests_context(kind.closed_by)) {
        nb::object ctx = request.current();
        if (!closes(kind, ctx)) return request.invalid_stop(ctx, globals(kind.cls));
    }
    return stop_body(kind)(kind, request);
}

// The request of `row`, a road over `kind`; the handler-section requests
// answer nothing, as their signatures say.
nb::object road_request(const ContextKind &kind, const RequestRow &row, Road road,
                        RoadBody body) {
    if (road == Road::handler_section)
        return struct_operation(row, [&kind, body](Request &request) { body(kind, request); });
    return struct_operation(row, [&kind, body](Request &request) { return body(kind, request); });
}

}  // namespace

void add_kind_requests(const AddOperation &add) {
    for (const ContextKind &kind : context_kinds()) {
        add(kind.start, road_request(kind, kind.start, kind.opened_by, &start_road));
        add(kind.stop, road_request(kind, kind.stop, kind.closed_by, &stop_road));
    }
}

}  // namespace tavdriver
