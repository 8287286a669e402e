// Closing contexts on a client's behalf: the ranking of context kinds, the
// strict teardown of a client subtree, the lenient reconciliation of a
// refused stop, and the recovery of the contexts that clients left open.
#include "requests/kinds.h"
#include "requests/operations.h"

#include "kelvo/vocabularies.h"

#include <vector>

namespace tavdriver {

namespace teardown {

// The position of a value's kind in the ranking, or -1 outside it. A class
// is its own kind; only the ranked classes themselves count.
long rank_of(nb::handle self, nb::handle value) {
    nb::handle kind = PyType_Check(value.ptr()) ? value : nb::handle((PyObject *)Py_TYPE(value.ptr()));
    nb::list hierarchy = list_field(self, "_hierarchy");
    for (size_t i = 1; i < hierarchy.size(); ++i)
        if (hierarchy[i].is(kind)) return static_cast<long>(i);
    return -1;
}

bool is_ancestor(nb::handle self, nb::handle elt1, nb::handle elt2) {
    if (elt1.is_none()) return true;
    if (elt2.is_none()) return false;
    long first = rank_of(self, elt1), second = rank_of(self, elt2);
    return first > 0 && second > 0 && first < second;
}

bool is_descendant(nb::handle self, nb::handle elt1, nb::handle elt2) {
    if (elt1.is_none()) return false;
    if (elt2.is_none()) return true;
    long first = rank_of(self, elt1), second = rank_of(self, elt2);
    return first > 0 && second > 0 && first > second;
}

bool is_leaf_ctx(nb::handle, nb::handle ctx) {
    if (PyType_Check(ctx.ptr())) return false;
    for (const ContextKind &kind : context_kinds())
        if (kind.leaf && is_a(ctx, kind.cls)) return true;
    return false;
}

// Closes a context of the client the way teardown closes its kind: the first
// row of its class decides.
void stop_ctx(nb::handle self, nb::handle ctx, nb::handle clienthost, nb::handle pid) {
    for (const ContextKind &kind : context_kinds()) {
        if (!is_a(ctx, kind.cls)) continue;
        if (kind.teardown == Teardown::handler_section) {
            self.attr("_stop_infrahandlersection")(clienthost, pid);
        } else if (kind.teardown == Teardown::stop_request) {
            nb::dict client;
            client["clienthost"] = clienthost;
            client["pid"] = pid;
            self.attr(kind.stop.name)(client);
        }
        return;
    }
}

void stop_client(nb::handle self, nb::handle clienthost, nb::handle pid) {
    nb::object walk = nb::getattr(self, "_clients").attr("terminate_client")(clienthost, pid);
    for (nb::handle pair : walk) {
        nb::object node = pair[0];
        self.attr("_stop_ctx")(pair[1], nb::getattr(node, "host"), nb::getattr(node, "pid"));
    }
}

// Closes the contexts down to the requested kind. A stop that leaves the
// current context as it was (one held by an ancestor client is stopped but
// not popped) ends the reconciliation, which could otherwise loop forever.
void close_down_to(nb::handle self, nb::handle clienthost, nb::handle pid, nb::handle received,
                   nb::object cur) {
    auto stop_and_look = [&](nb::handle ctx) {
        self.attr("_stop_ctx")(ctx, clienthost, pid);
        nb::object next = current_context(self, clienthost, pid);
        bool progressed = !next.is(ctx);
        cur = next;
        return progressed;
    };
    while (kelvo::truthy(self.attr("_is_ancestor")(received, cur)) ||
           kelvo::truthy(self.attr("_is_leaf_ctx")(cur)))
        if (!stop_and_look(cur)) return;
    self.attr("_stop_ctx")(cur, clienthost, pid);
}

void handle_unexpected_stop(nb::handle self, nb::handle clienthost, nb::handle pid,
                            nb::handle received, nb::handle cur_ctx) {
    nb::object cur = cur_ctx.is_none() ? current_context(self, clienthost, pid) : nb::borrow(cur_ctx);
    if (kelvo::truthy(self.attr("_is_ancestor")(received, cur))) {
        close_down_to(self, clienthost, pid, received, cur);
    } else if (kelvo::truthy(self.attr("_is_descendant")(received, cur))) {
        self.attr("_error_msg")(kInvalidStopRequest.name, nb::arg("received_ctx") = received,
                                nb::arg("cur_ctx") = cur);
    } else {
        log_at(self, "warning",
               percent_format("Could not determine the relationship between %s and %s",
                              nb::make_tuple(received, cur)));
    }
}

// --- Recovery --------------------------------------------------------------

// The stop request of every tag, bound to the driver.
nb::dict stop_table(nb::handle self) {
    nb::dict table;
    for (const ContextKind &kind : context_kinds())
        for (const char *tag : kind.tags) table[tag] = nb::getattr(self, kind.stop.name);
    return table;
}

// The result of a context that recovery closes: errored, decided by the server.
nb::dict errored() {
    nb::dict result;
    result["mode"] = kelvo::result_mode(kelvo::ResultMode::by_server);
    result["value"] = kelvo::counter_name(kelvo::Counter::errored);
    return result;
}

bool is_common_tag(nb::handle tag) {
    for (const ContextKind *kind : common_kinds())
        if (nb::str(kind->tags[0]).equal(tag)) return true;
    return false;
}

// Closes one context of a client with the client's stop struct; a common
// section gets its result first and a stop without one.
void close_for_client(nb::handle self, nb::handle ctx, nb::dict &stop, nb::handle table) {
    nb::object tag = nb::getattr(ctx, "tag");
    nb::object request = nb::borrow<nb::dict>(table)[tag];
    if (!is_common_tag(tag)) {
        request(stop);
        return;
    }
    self.attr("set_result")(stop);
    nb::del(stop["result"]);
    request(stop);
    stop["result"] = errored();
}

// Brings one client down to `level`, the current context of its parent;
// true when it got there, false when a stop failed (the client is left).
bool recover_client(nb::handle self, nb::handle client, nb::handle level, nb::handle table) {
    nb::dict stop;
    stop["clienthost"] = nb::getattr(client, "host");
    stop["pid"] = nb::getattr(client, "pid");
    stop["result"] = errored();
    try {
        for (nb::object ctx = client.attr("cur_ctx")(); !ctx.is(level); ctx = client.attr("cur_ctx")())
            close_for_client(self, ctx, stop, table);
        return true;
    } catch (nb::python_error &error) {
        log_at(self, "warning",
               percent_format("Recovery left client (%s, %s) with open contexts: %s",
                              nb::make_tuple(stop["clienthost"], stop["pid"], error.value())));
        return false;
    }
}

// Each client below `root`, a client before its own clients, is brought down
// to its parent's current context; walked with an explicit stack.
void stop_open_contexts_below(nb::handle self, nb::handle root, nb::handle table) {
    struct Frame {
        nb::object parent, level;
        size_t next_child;
    };
    std::vector<Frame> frames{{nb::borrow(root), root.attr("cur_ctx")(), 0}};
    while (!frames.empty()) {
        Frame &frame = frames.back();
        nb::list children = list_field(frame.parent, "children");
        if (frame.next_child >= children.size()) {
            frames.pop_back();
            continue;
        }
        nb::object child = children[frame.next_child++];
        nb::object level = frame.level;
        if (recover_client(self, child, level, table))
            frames.push_back({child, child.attr("cur_ctx")(), 0});
    }
}

void stop_open_contexts(nb::handle self) {
    nb::object root = nb::getattr(nb::getattr(self, "_clients"), "root");
    if (root.is_none()) throw nb::value_error("no client has registered with the server");
    self.attr("_stop_open_contexts")(root, stop_table(self));
}

bool close_whole_job(nb::handle self) {
    stop_open_contexts(self);
    nb::object root = nb::getattr(nb::getattr(self, "_clients"), "root");
    return recover_client(self, root, nb::none(), stop_table(self));
}

bool close_and_report_job(nb::handle self) {
    bool closed = close_whole_job(self);
    nb::object root = nb::getattr(nb::getattr(self, "_clients"), "root");
    nb::dict caller;
    caller["clienthost"] = nb::getattr(root, "host");
    caller["pid"] = nb::getattr(root, "pid");
    self.attr("generate_xml_reports")(caller);
    self.attr("generate_xunit")(nb::dict());
    return closed;
}

nb::object handle_unexpected_stop_method(const RequestRow &row) {
    return nb::cpp_function(&handle_unexpected_stop, nb::name(row.name), nb::is_method(),
                            nb::arg("clienthost").none(), nb::arg("pid").none(),
                            nb::arg("received_ctx").none(),
                            nb::arg("cur_ctx").none() = nb::none());
}

nb::object stop_open_contexts_below_method(const RequestRow &row) {
    return nb::cpp_function(&stop_open_contexts_below, nb::name(row.name), nb::is_method(),
                            nb::arg("root"), nb::arg("stop_calls"));
}

}  // namespace teardown

}  // namespace tavdriver
