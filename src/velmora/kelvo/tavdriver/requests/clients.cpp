// The client tree: one node per registered client process, each with its own
// stack of open contexts, and the walk that tears a client subtree down.
#include "requests/operations.h"

#include "kelvo/held.h"

#include <vector>

namespace tavdriver {

namespace {

nb::list stack_of(nb::handle node) { return list_field(node, "ctx_stack"); }
nb::list children_of(nb::handle node) { return list_field(node, "children"); }

void require_node(nb::handle value, const char *operation) {
    if (!nb::isinstance(value, globals("ClientNode")))
        throw nb::type_error((std::string(operation) + " takes a ClientNode, not " +
                              nb::cast<std::string>(kelvo::bare_type_name(value)))
                                 .c_str());
}

// --- ClientNode ------------------------------------------------------------

void node_init(nb::handle self, nb::handle host, nb::handle pid, nb::handle parent) {
    nb::setattr(self, "host", host);
    nb::setattr(self, "pid", pid);
    nb::setattr(self, "parent", parent);
    nb::setattr(self, "ctx_stack", nb::list());
    nb::setattr(self, "terminated", nb::bool_(false));
    nb::setattr(self, "children", nb::list());
}

void set_parent(nb::handle self, nb::handle node) {
    require_node(node, "set_parent");
    nb::setattr(self, "parent", node);
}

void add_child(nb::handle self, nb::handle child) {
    require_node(child, "add_child");
    child.attr("set_parent")(self);
    children_of(self).append(child);
}

void add_ctx(nb::handle self, nb::handle ctx) {
    if (kelvo::truthy(nb::getattr(self, "terminated"))) {
        nb::print("This client is terminated. Can't add ctx");
        return;
    }
    stack_of(self).append(ctx);
}

nb::str node_repr(nb::handle self) {
    nb::list texts;
    // A context's text form may change the stack.
    for (nb::handle ctx : kelvo::ListWalk(stack_of(self))) texts.append(nb::str(ctx));
    nb::str stack = nb::borrow<nb::str>(nb::str(", ").attr("join")(texts));
    return percent_format("Client (%s, %s, stack [%s])",
                          nb::make_tuple(nb::getattr(self, "host"), nb::getattr(self, "pid"), stack));
}

// One line per node, pre-order, indented by one tab per level; walked with an
// explicit stack so that no chain of clients is too deep to print.
nb::str node_tree_text(nb::handle self, int level, bool recursive) {
    std::vector<std::pair<nb::object, int>> pending{{nb::borrow(self), level}};
    nb::list lines;
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        lines.append(nb::str(std::string(depth, '\t').c_str()) + nb::repr(node) + nb::str("\n"));
        if (!recursive) continue;
        nb::list children = children_of(node);
        for (size_t i = children.size(); i-- > 0;) pending.emplace_back(children[i], depth + 1);
    }
    return nb::borrow<nb::str>(nb::str("").attr("join")(lines));
}

// The top of the own stack, else that of the nearest ancestor with one.
nb::object cur_ctx(nb::handle self) {
    nb::object node = nb::borrow(self);
    while (!node.is_none()) {
        nb::list stack = stack_of(node);
        if (stack.size() > 0) return stack[stack.size() - 1];
        node = nb::getattr(node, "parent");
    }
    return nb::none();
}

nb::object pop_ctx(nb::handle self) {
    nb::list stack = stack_of(self);
    if (stack.size() == 0) return nb::none();
    return stack.attr("pop")();
}

// --- The terminate walk ----------------------------------------------------

// Hands out (node, context) pairs: a node's whole subtree first (deepest
// clients first, children in registration order), then the node's own
// contexts top first. A context still on top when the next pair is asked for
// is popped by the walk; a node whose stack is empty is marked terminated.
// A step runs Python code (the node's fields, `pop_ctx`), which may ask the
// walk for its next step: that is refused, as a running generator refuses it.
class TerminateWalk {
public:
    TerminateWalk(nb::object node, bool with_children) {
        frames_.push_back({std::move(node), 0, with_children, nb::object()});
    }

    nb::tuple next() {
        kelvo::StepInProgress step(running_, "the terminate walk is");
        while (!frames_.empty()) {
            Frame &frame = frames_.back();
            if (frame.with_children) {
                nb::list children = children_of(frame.node);
                if (frame.next_child < children.size()) {
                    nb::object child = children[frame.next_child++];
                    frames_.push_back({child, 0, true, nb::object()});
                    continue;
                }
            }
            nb::list stack = stack_of(frame.node);
            if (frame.handed.is_valid() && stack.size() > 0 &&
                stack[stack.size() - 1].is(frame.handed))
                frame.node.attr("pop_ctx")();
            frame.handed = nb::object();
            if (stack.size() > 0) {
                frame.handed = stack[stack.size() - 1];
                return nb::make_tuple(frame.node, frame.handed);
            }
            nb::setattr(frame.node, "terminated", nb::bool_(true));
            frames_.pop_back();
        }
        throw nb::stop_iteration();
    }

    // The cyclic collector's view: the walk holds each frame's node and the
    // context it handed out, so a cycle through the walk (its root's context
    // stack holding the walk) is found and broken, as a generator's is.
    int traverse(visitproc visit, void *arg) const {
        for (const Frame &frame : frames_) {
            Py_VISIT(frame.node.ptr());
            Py_VISIT(frame.handed.ptr());
        }
        return 0;
    }

    // Breaks such a cycle: the frames are taken off the walk before they are
    // released, which may run Python code.
    void clear() {
        if (running_) return;
        std::vector<Frame> released = std::move(frames_);
        frames_.clear();
    }

private:
    struct Frame {
        nb::object node;
        size_t next_child;
        bool with_children;
        nb::object handed;  // the context handed out last, still to be popped
    };
    std::vector<Frame> frames_;
    bool running_ = false;
};

int traverse_walk(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<TerminateWalk>(self)->traverse(visit, arg);
}

int clear_walk(PyObject *self) {
    if (nb::inst_ready(self)) nb::inst_ptr<TerminateWalk>(self)->clear();
    return 0;
}

PyType_Slot walk_slots[] = {{Py_tp_traverse, (void *)traverse_walk},
                            {Py_tp_clear, (void *)clear_walk},
                            {0, nullptr}};

nb::object terminate(nb::handle self, nb::handle terminate_children) {
    return nb::cast(TerminateWalk(nb::borrow(self), kelvo::truthy(terminate_children)));
}

// --- ClientsTree -----------------------------------------------------------

void tree_init(nb::handle self, nb::handle verbose) {
    nb::setattr(self, "root", nb::none());
    nb::setattr(self, "size", nb::int_(0));
    nb::setattr(self, "num_contexts", nb::int_(0));
    nb::setattr(self, "verbose", verbose);
    // Clients by (host, pid), so that a lookup does not walk every client.
    // Pairs that cannot be hashed are found by the walk alone.
    nb::setattr(self, "_index", nb::dict());
    nb::setattr(self, "_unindexed", nb::int_(0));
}

nb::str tree_text(nb::handle self) {
    nb::object root = nb::getattr(self, "root");
    if (root.is_none()) return nb::str("Empty ClientsTree");
    return node_tree_text(root, 0, true);
}

void print_if_verbose(nb::handle self) {
    if (kelvo::truthy(nb::getattr(self, "verbose"))) nb::print(nb::str(self));
}

void add_to_count(nb::handle self, const char *field, long delta) {
    nb::setattr(self, field, nb::getattr(self, field) + nb::int_(delta));
}

nb::int_ count_contexts(nb::handle node) {
    size_t count = 0;
    std::vector<nb::object> pending{nb::borrow(node)};
    while (!pending.empty()) {
        nb::object current = std::move(pending.back());
        pending.pop_back();
        count += stack_of(current).size();
        // No Python code runs while the children are taken.
        for (nb::handle child : children_of(current)) pending.push_back(nb::borrow(child));
    }
    return nb::int_(count);
}

nb::int_ get_num_ctxs(nb::handle self) {
    nb::object root = nb::getattr(self, "root");
    if (root.is_none()) return nb::int_(0);
    return count_contexts(root);
}

bool same_client(nb::handle node, nb::handle host, nb::handle pid) {
    return nb::getattr(node, "host").equal(host) && nb::getattr(node, "pid").equal(pid);
}

// Pre-order, depth-first search of the subtree of `cur`.
nb::object find_in_subtree(nb::handle self, nb::handle cur, nb::handle host, nb::handle pid) {
    (void)self;
    std::vector<nb::object> pending{nb::borrow(cur)};
    while (!pending.empty()) {
        nb::object node = std::move(pending.back());
        pending.pop_back();
        if (same_client(node, host, pid)) return node;
        nb::list children = children_of(node);
        for (size_t i = children.size(); i-- > 0;) pending.push_back(children[i]);
    }
    return nb::none();
}

// The index key of a client, or a null object when the pair cannot be hashed.
nb::object index_key(nb::handle host, nb::handle pid) {
    nb::tuple key = nb::make_tuple(host, pid);
    if (PyObject_Hash(key.ptr()) == -1) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    return key;
}

nb::object find_client(nb::handle self, nb::handle host, nb::handle pid) {
    nb::object root = nb::getattr(self, "root");
    if (root.is_none()) return nb::none();
    nb::object key = index_key(host, pid);
    if (key.is_valid()) {
        // The comparisons of the lookup may replace the index.
        nb::object node = kelvo::dict_item(nb::getattr(self, "_index"), key);
        if (node.is_valid()) return node;
        if (nb::cast<long>(nb::getattr(self, "_unindexed")) == 0) return nb::none();
    }
    return find_in_subtree(self, root, host, pid);
}

void remember(nb::handle self, nb::handle node, nb::handle host, nb::handle pid) {
    nb::object key = index_key(host, pid);
    if (key.is_valid())
        nb::getattr(self, "_index")[key] = node;
    else
        add_to_count(self, "_unindexed", 1);
}

nb::object add_client(nb::handle self, nb::handle host, nb::handle pid, nb::handle parenthost,
                      nb::handle parentpid) {
    nb::object node = globals("ClientNode")(host, pid);
    if (nb::getattr(self, "root").is_none()) {
        nb::setattr(self, "root", node);
    } else {
        nb::object known = self.attr("find_client")(host, pid);
        if (!known.is_none()) return known;
        nb::object parent = self.attr("find_client")(parenthost, parentpid);
        if (parent.is_none())
            kelvo::raise_error(globals("UnknownParentClientError")(host, pid, parenthost, parentpid));
        parent.attr("add_child")(node);
    }
    remember(self, node, host, pid);
    add_to_count(self, "size", 1);
    print_if_verbose(self);
    return node;
}

// The node of a client that may work: registered and not terminated.
nb::object valid_client(nb::handle self, nb::handle host, nb::handle pid) {
    nb::object node = self.attr("find_client")(host, pid);
    if (node.is_none() || kelvo::truthy(nb::getattr(node, "terminated")))
        kelvo::raise_error(globals("UnknownClientError")(host, pid));
    return node;
}

nb::object get_client_ctx(nb::handle self, nb::handle host, nb::handle pid) {
    return valid_client(self, host, pid).attr("cur_ctx")();
}

void push_client_ctx(nb::handle self, nb::handle host, nb::handle pid, nb::handle ctx) {
    valid_client(self, host, pid).attr("add_ctx")(ctx);
    add_to_count(self, "num_contexts", 1);
    print_if_verbose(self);
}

nb::object pop_client_ctx(nb::handle self, nb::handle host, nb::handle pid) {
    nb::object popped = valid_client(self, host, pid).attr("pop_ctx")();
    if (!popped.is_none()) add_to_count(self, "num_contexts", -1);
    print_if_verbose(self);
    return popped;
}

nb::object terminate_client(nb::handle self, nb::handle host, nb::handle pid) {
    return valid_client(self, host, pid).attr("terminate")();
}

bool is_empty(nb::handle self) { return nb::getattr(self, "size").equal(nb::int_(0)); }

}  // namespace

// ClientNode (one client: host, pid, parent, ctx_stack, terminated,
// children) and ClientsTree (root, size, num_contexts, verbose), with the
// terminate walk they hand out.
void define_client_tree(nb::module_ &m) {
    nb::class_<TerminateWalk>(m, "_TerminateWalk", nb::type_slots(walk_slots))
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &TerminateWalk::next);

    nb::object none = nb::none();
    kelvo::ClassBuilder("ClientNode", kModule, nb::handle((PyObject *)&PyBaseObject_Type))
        .attr("__doc__", nb::str("One client process: its identity, its parent and children, "
                                 "and its own stack of open contexts (bottom first)."))
        .method("__init__", &node_init, nb::arg("host").none(), nb::arg("pid").none(),
                nb::arg("parent").none() = none)
        .method("set_parent", &set_parent, nb::arg("node").none())
        .method("add_child", &add_child, nb::arg("child").none())
        .method("terminate", &terminate, nb::arg("_terminate_children").none() = true)
        .method("add_ctx", &add_ctx, nb::arg("ctx").none())
        .method("__repr__", &node_repr)
        .method("__str__", &node_tree_text, nb::arg("level") = 0, nb::arg("recursive") = true)
        .method("cur_ctx", &cur_ctx)
        .method("pop_ctx", &pop_ctx)
        .build(m);

    kelvo::ClassBuilder("ClientsTree", kModule, nb::handle((PyObject *)&PyBaseObject_Type))
        .attr("__doc__", nb::str("The tree of all clients, the first to register at its root."))
        .method("__init__", &tree_init, nb::arg("verbose").none() = false)
        .method("__str__", &tree_text)
        .method("get_num_ctxs", &get_num_ctxs)
        .method("_get_num_ctxs", [](nb::handle, nb::handle node) { return count_contexts(node); },
                nb::arg("node"))
        .method("add_client", &add_client, nb::arg("host").none(), nb::arg("pid").none(),
                nb::arg("parenthost").none(), nb::arg("parentpid").none())
        .method("find_client", &find_client, nb::arg("host").none(), nb::arg("pid").none())
        .method("_find_client", &find_in_subtree, nb::arg("cur"), nb::arg("host").none(),
                nb::arg("pid").none())
        .method("get_client_ctx", &get_client_ctx, nb::arg("host").none(), nb::arg("pid").none())
        .method("push_client_ctx", &push_client_ctx, nb::arg("host").none(),
                nb::arg("pid").none(), nb::arg("ctx").none())
        .method("pop_client_ctx", &pop_client_ctx, nb::arg("host").none(), nb::arg("pid").none())
        .method("terminate_client", &terminate_client, nb::arg("host").none(),
                nb::arg("pid").none())
        .method("is_empty", &is_empty)
        .build(m);
}

// The driver's access to the client tree: registration, the context stacks
// of the calling client, and the tree printout.
namespace clients {

nb::object tree(nb::handle driver) { return nb::getattr(driver, "_clients"); }

void register_client(nb::handle self, nb::handle clienthost, nb::handle pid, nb::handle parenthost,
                     nb::handle parentpid) {
    tree(self).attr("add_client")(clienthost, pid, parenthost, parentpid);
}

void print_client_tree(nb::handle self) { nb::print(nb::str(tree(self))); }

nb::object get_current_context(nb::handle self, nb::handle clienthost, nb::handle pid) {
    return tree(self).attr("get_client_ctx")(clienthost, pid);
}

nb::object pop_context(nb::handle self, nb::handle clienthost, nb::handle pid) {
    return tree(self).attr("pop_client_ctx")(clienthost, pid);
}

void push_context(nb::handle self, nb::handle ctx, nb::handle clienthost, nb::handle pid) {
    tree(self).attr("push_client_ctx")(clienthost, pid, ctx);
}

nb::object get_stack_size(nb::handle self) {
    return tree(self).attr("get_num_ctxs")();
}

void print_context_stack(nb::handle self) {
    kelvo::shared_global("print_block")(nb::str(tree(self)));
}

}  // namespace clients

nb::object current_context(nb::handle driver, nb::handle clienthost, nb::handle pid) {
    return driver.attr("_get_current_context")(clienthost, pid);
}

}  // namespace tavdriver
