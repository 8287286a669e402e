// Init and run info requests: set_initinfo, set_ancestor_initinfo,
// set_runinfo and the run-info entries add_customentry, abort, pause, unpause;
// the load's check of the information keys that the driver names.
#include "requests/info_keys.h"
#include "requests/operations.h"

#include <string>

namespace tavdriver {

namespace info {

// Hands the struct to the init info of `ctx`; kNoInitinfo when it has none.
// A handler section's init info takes no fields: that is the client's error,
// told plainly instead of as a missing method.
nb::object hand_to_initinfo(const Request &request, nb::handle ctx, nb::handle fields) {
    if (!kelvo::has_field(ctx, "initinfo")) return request.invalid(kNoInitinfo, nb::dict());
    nb::object initinfo = nb::getattr(ctx, "initinfo");
    if (!kelvo::has_field(initinfo, "set_args"))
        throw nb::type_error(("the init info of " + nb::cast<std::string>(nb::str(ctx)) +
                              " takes no fields")
                                 .c_str());
    kelvo::hand_on(initinfo, fields);
    return nb::none();
}

nb::object set_initinfo(Request &request) {
    nb::object ctx = request.current();
    return hand_to_initinfo(request, ctx, request.fields());
}

// The number of levels to climb, a whole number; one beyond what the server
// counts in is refused by its key.
Py_ssize_t generations(nb::handle value) {
    Py_ssize_t count = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
    if (count != -1 || !PyErr_Occurred()) return count;
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
    PyErr_Clear();
    throw nb::value_error(("'generations' must be a whole number from " +
                           std::to_string(PY_SSIZE_T_MIN) + " to " +
                           std::to_string(PY_SSIZE_T_MAX))
                              .c_str());
}

// Climbs `levels` parent links from `ctx`. A step from an element without a
// link ends on none; a step from none is past the top.
nb::object ancestor(nb::handle ctx, Py_ssize_t levels) {
    nb::object at = nb::borrow(ctx);
    for (Py_ssize_t done = 0; done < levels; ++done) {
        if (at.is_none()) {
            nb::object name = ctx.is_none() ? nb::object(nb::str("None")) : nb::getattr(ctx, "tag");
            std::string message = "Object: " + nb::cast<std::string>(nb::str(name)) +
                                  " doesn't have parent on this level, max level reached: " +
                                  std::to_string(done);
            throw nb::builtin_exception(nb::exception_type::stop_iteration, message.c_str());
        }
        at = at.attr("get_parent")();
    }
    return at;
}

const TestedContext kAncestorContext = {
    .words = "the context generations levels above the caller's current context (for 0 or less, "
             "the current context itself)",
    .find = [](Request &request) {
        nb::object ctx = request.current();
        return ancestor(ctx, generations(request.value("generations")));
    }};

// The row's needs have tested the ancestor's init info.
nb::object set_ancestor_initinfo(Request &request) {
    nb::dict fields = nb::borrow<nb::dict>(checked(PyDict_Copy(request.fields().ptr())));
    if (request.has("generations") && PyDict_DelItemString(fields.ptr(), "generations") < 0)
        throw nb::python_error();
    return hand_to_initinfo(request, request.tested_context(), fields);
}

// A harness handler gets its run info when it first needs one and keeps it,
// whatever its parent, so no entry recorded on it is lost. A new run info is
// attached only once it has taken the struct.
void hand_to_harness_handler(nb::handle handler, nb::handle fields) {
    nb::object runinfo = kelvo::field(handler, "runinfo");
    if (!runinfo.is_none()) {
        kelvo::hand_on(runinfo, fields);
        return;
    }
    nb::object fresh = globals("RunInfo")();
    kelvo::hand_on(fresh, fields);
    nb::setattr(handler, "runinfo", fresh);
}

// The row's needs have tested that the current context has run info or is
// a harness handler.
nb::object set_runinfo(Request &request) {
    nb::object ctx = request.current();
    if (is_a(ctx, "TavHandler")) {
        hand_to_harness_handler(ctx, request.fields());
        return nb::none();
    }
    kelvo::hand_on(kelvo::field(ctx, "runinfo"), request.fields());
    return nb::none();
}

// --- Run-info entries, each passed on through set_runinfo -------------------

struct EntryKind {
    RequestRow request;     // it needs a context with run info
    const char *key;        // the run-info key of the entry
    bool whole_struct;      // the entry is the request's struct, else the text "1"
};

// A context with run info; any other is the invalid operation `operation`.
Needs with_runinfo(const char *operation) {
    return {.field = "runinfo", .refusal = Refusal::invalid_operation, .operation = operation};
}

// The row of an entry request whose struct is the entry: `keys`, then the client.
RequestRow entry_row(const char *name, const char *summary, std::vector<Key> keys,
                     const char *operation) {
    return {.name = name, .logged = Logged::yes, .summary = summary,
            .keys = tavdriver::keys(std::move(keys), kIdentity),
            .others = "The whole struct goes to the run info as the entry.",
            .needs = with_runinfo(operation)};
}

const EntryKind kEntries[] = {
    {.request = entry_row("add_customentry",
                          "Adds a custom entry to the current context's run info.",
                          {element_key("name", kCustomEntry, true),
                           element_key("value", kCustomEntry, true)},
                          " add customentry "),
     .key = info_key(InfoKey::custom_entry),
     .whole_struct = true},
    {.request = entry_row("abort", "Records an abort in the current context's run info.",
                          {narrowed_key("condition", kAbort, "str", true),
                           narrowed_key("abortfile", kAbort, "str", true)},
                          " abort "),
     .key = info_key(InfoKey::abort),
     .whole_struct = true},
    {.request = entry_row("pause", "Records a pause in the current context's run info.",
                          {element_key("condition", kPause, true),
                           element_key("pausefile", kPause, true)},
                          " pause "),
     .key = info_key(InfoKey::pause),
     .whole_struct = true},
    {.request = {.name = "unpause",
                 .summary = "Records the end of a pause in the current context's run info.",
                 .keys = kIdentity, .others = kOthersIgnored,
                 .needs = with_runinfo(" unpause ")},
     .key = info_key(InfoKey::unpause),
     .whole_struct = false},
};

// The row's needs have tested the current context.
nb::object add_entry(const EntryKind &kind, Request &request) {
    nb::dict entry;
    entry[kind.key] = kind.whole_struct ? nb::object(request.fields()) : nb::object(nb::str("1"));
    entry["clienthost"] = request["clienthost"];
    entry["pid"] = request["pid"];
    request.call("set_runinfo", entry);
    return nb::none();
}

void add_entry_requests(const AddOperation &add) { add_struct_requests(add, kEntries, &add_entry); }

}  // namespace info

void check_info_keys() {
    for (const InfoKeyRow &row : kInfoKeys)
        kelvo::declared_kinds(kelvo::shared_global(row.owner.cls), row.name);
}

}  // namespace tavdriver
