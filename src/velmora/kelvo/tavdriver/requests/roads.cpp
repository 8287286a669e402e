// The start and stop requests of the context kinds: one start road and one
// stop road over the kind's row, which test the client's current context and
// lead to the kind's body (a container's, a common section's, a handler
// section's, or a body of its own).
#include "requests/roads.h"

#include <stdexcept>
#include <string>

namespace tavdriver {

namespace roads {

nb::object expected_instead(nb::handle ctx, const char *cls, nb::handle tag) {
    if (!is_a(ctx, cls)) return globals(cls);
    if (tag.is_valid() && kelvo::truthy(tag) && !ctx.attr("get_tag")().equal(tag))
        return globals(cls)(tag);
    return nb::object();
}

// --- Contexts that a container holds ----------------------------------------

nb::object report_duplicate(const ContextKind &kind, Request &request, nb::handle container) {
    nb::dict details;
    details["received_ctx"] = globals(kind.cls);
    details["id"] = request[kind.start.element_id_key()];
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

// Duplicate, add, log-file section, parent and push: the body of every
// context that its container makes.
nb::object start_in_container(const ContextKind &kind, Request &request) {
    const Container &how = kind.container;
    nb::object id = request.element_id();
    nb::object container = request.current();
    nb::object existing = container.attr(how.lookup)(id);
    request.fill_default("name");
    if (kelvo::truthy(existing)) {
        kelvo::hand_on(existing, request.fields());
        return report_duplicate(kind, request, container);
    }
    nb::object element = kelvo::call_named(container.attr(how.add), request.fields());
    if (element.is_none() && how.add_may_refuse) return request.invalid_start(container, kind.cls);
    if (how.parent_before_logfile) element.attr("set_parent")(container);
    element.attr("start_logfile")(request.or_default("logfilepath"));
    if (!how.parent_before_logfile) element.attr("set_parent")(container);
    request.push(element);
    return nb::none();
}

// A step keeps the result sent with its stop as it was sent, uncounted.
void record_own_result(Request &request, nb::handle ctx) {
    nb::object result = request.value_of("result");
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
    request.put(request.fields(), "sectionid", nb::str(kind.tags[0]));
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
    nb::object parent = request.current();
    nb::object logfilepath = request.value_of("logfilepath");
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

// What a stop of `kind` names as the context it expected, when `ctx` is not
// one that it closes; a null object when it is. A common section is told by
// its tag, any other kind by its class.
nb::object expected_by_kind(const ContextKind &kind, nb::handle ctx) {
    if (kind.closed_by != Road::common_section)
        return roads::expected_instead(ctx, kind.cls, nb::handle());
    bool tagged = !ctx.is_none() &&
                  nb::getattr(ctx, "tag", nb::none()).equal(nb::str(kind.tags[0]));
    return tagged ? nb::object() : globals(kind.cls);
}

// What a second start of a kind that the job holds once gets; a null object
// when the job holds none yet.
nb::object refused_again(const ContextKind &kind, Request &request) {
    const Once &once = kind.once;
    if (!once.held || !kelvo::truthy(once.held(request))) return nb::object();
    if (once.logged) log_at(request.driver(), "debug", nb::str(once.logged));
    switch (once.again) {
    case Again::nil: return nb::none();
    case Again::invalid_start: return request.invalid_start(request.current(), kind.cls);
    case Again::invalid_operation: break;
    }
    return request.invalid_operation(request.current(), once.operation);
}

// The current context must be one that the kind opens in, and the kind not
// held already where the job holds it once; then the body.
nb::object start_road(const ContextKind &kind, Request &request) {
    nb::object parent = request.current();
    if (!accepts_parent(kind, parent)) return request.invalid_start(parent, kind.cls);
    if (nb::object refused = refused_again(kind, request); refused.is_valid()) return refused;
    return start_body(kind)(kind, request);
}

// The current context must be one that the kind closes; then the body. A
// handler section's stop body is the logged _stop_infrahandlersection, which
// looks the context up and tests it by the same test, its class and the
// kind's tag, so that the log records the call before what it meets.
nb::object stop_road(const ContextKind &kind, Request &request) {
    if (kind.closed_by != Road::handler_section) {
        nb::object ctx = request.current();
        if (nb::object expected = expected_by_kind(kind, ctx); expected.is_valid())
            return request.invalid_stop(ctx, expected);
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
