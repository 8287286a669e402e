// Init and run info requests: set_initinfo, set_ancestor_initinfo,
// set_runinfo and the run-info entries add_customentry, abort, pause, unpause.
#include "data.h"

#include <string>

namespace tavdriver {

namespace info {

nb::object no_info(const Request &request, const char *type) {
    return request.invalid(type, nb::dict());
}

// Hands the struct to the init info of `ctx`; `no_initinfo` when it has none.
// A handler section's init info takes no fields: that is the client's error,
// told plainly instead of as a missing method.
nb::object hand_to_initinfo(const Request &request, nb::handle ctx, nb::handle fields) {
    if (!kelvo::has_field(ctx, "initinfo")) return no_info(request, "no_initinfo");
    nb::object initinfo = nb::getattr(ctx, "initinfo");
    if (!kelvo::has_field(initinfo, "set_args"))
        throw nb::type_error(("the init info of " + nb::cast<std::string>(nb::str(ctx)) +
                              " takes no fields")
                                 .c_str());
    kelvo::hand_on(initinfo, fields);
    return nb::none();
}

nb::object set_initinfo(nb::handle self, nb::handle kwargs) {
    Request request(self, kwargs);
    request.validate(identity_rows());
    nb::object ctx = request.current();
    return hand_to_initinfo(request, ctx, request.fields());
}

// The number of levels to climb: "generations", else 1.
Py_ssize_t generations(nb::handle value) {
    if (!value.is_valid()) return 1;
    PyObject *index = PyNumber_Index(value.ptr());
    if (!index)
        throw nb::type_error(("'generations' must be a whole number, not " +
                              nb::cast<std::string>(kelvo::bare_type_name(value)))
                                 .c_str());
    Py_ssize_t count = PyLong_AsSsize_t(index);
    Py_DECREF(index);
    if (count == -1 && PyErr_Occurred()) throw nb::python_error();
    return count;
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

nb::object set_ancestor_initinfo(nb::handle self, nb::handle kwargs) {
    Request request(self, kwargs);
    request.validate(identity_rows());
    nb::object ctx = request.current();
    nb::dict fields = nb::borrow<nb::dict>(checked(PyDict_Copy(request.fields().ptr())));
    nb::object levels = kelvo::kwarg(fields, "generations");
    if (levels.is_valid()) PyDict_DelItemString(fields.ptr(), "generations");
    return hand_to_initinfo(request, ancestor(ctx, generations(levels)), fields);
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

nb::object set_runinfo(nb::handle self, nb::handle kwargs) {
    Request request(self, kwargs);
    request.validate(identity_rows());
    nb::object ctx = request.current();
    if (is_a(ctx, "TavHandler")) {
        hand_to_harness_handler(ctx, request.fields());
        return nb::none();
    }
    if (!kelvo::has_field(ctx, "runinfo")) return no_info(request, "no_runinfo");
    kelvo::hand_on(kelvo::field(ctx, "runinfo"), request.fields());
    return nb::none();
}

// --- Run-info entries, each passed on through set_runinfo -------------------

struct EntryKind {
    const char *request;
    const char *key;        // the run-info key of the entry
    const char *operation;  // named in the invalid request
    nb::handle (*table)();
    bool whole_struct;  // the entry is the request's struct, else the text "1"
};

const EntryKind kEntries[] = {
    {.request = "add_customentry",
     .key = "customEntry",
     .operation = " add customentry ",
     .table = [] {
         static nb::handle table =
             rows({required("name"), required("value"), required("pid"), required("clienthost")});
         return table;
     },
     .whole_struct = true},
    {.request = "abort",
     .key = "abort",
     .operation = " abort ",
     .table = [] {
         static nb::handle table = rows(
             {required("condition"), required("abortfile"), required("pid"),
              required("clienthost")});
         return table;
     },
     .whole_struct = true},
    {.request = "pause",
     .key = "pause",
     .operation = " pause ",
     .table = [] {
         static nb::handle table = rows(
             {required("condition"), required("pausefile"), required("pid"),
              required("clienthost")});
         return table;
     },
     .whole_struct = true},
    {.request = "unpause",
     .key = "unpause",
     .operation = " unpause ",
     .table = &identity_rows,
     .whole_struct = false},
};

nb::object add_entry(const EntryKind &kind, Request &request) {
    request.validate(kind.table());
    nb::object ctx = request.current();
    if (!kelvo::has_field(ctx, "runinfo")) return request.invalid_operation(ctx, kind.operation);
    nb::dict entry;
    entry[kind.key] = kind.whole_struct ? nb::object(request.fields()) : nb::object(nb::str("1"));
    entry["clienthost"] = request["clienthost"];
    entry["pid"] = request["pid"];
    request.call("set_runinfo", entry);
    return nb::none();
}

nb::object entry_request(const char *name) {
    const EntryKind &kind = row_named(kEntries, &EntryKind::request, name);
    return nb::cpp_function(
        [&kind](nb::handle self, nb::handle kwargs) {
            Request request(self, kwargs);
            return add_entry(kind, request);
        },
        nb::name(name), nb::is_method(), nb::arg("kwargs").none());
}

nb::handle entry_rows(const char *name) {
    return row_named(kEntries, &EntryKind::request, name).table();
}

}  // namespace info

}  // namespace tavdriver
