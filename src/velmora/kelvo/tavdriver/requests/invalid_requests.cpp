// The invalid-request operations: the message builder `_error_msg`, the
// strict and lenient handling of `handle_invalid_request`, and `set_mode`.
#include "requests/operations.h"

#include "kelvo/held.h"

#include <string>

namespace tavdriver {

namespace invalid {

// The named details of an invalid request, as a mapping that the message
// builder reads; a detail that a message needs and nobody passed is an error.
nb::object detail(nb::handle details, const char *name, nb::handle err_type) {
    // A detail that was passed as None passes this check; only an absent one raises.
    nb::object value = kelvo::kwarg(details, name);
    if (!value.is_valid())
        throw nb::type_error((std::string("the ") + nb::cast<std::string>(nb::str(err_type)) +
                              " message needs the detail '" + name + "'")
                                 .c_str());
    return value;
}

// error_msg reads the bound values by position, so this order fixes their indices: err_type 0,
// log_error 1, clienthost 2, pid 3.
const std::vector<kelvo::Param> &error_msg_params() {
    static const std::vector<kelvo::Param> params = {
        {"err_type", nb::object()},
        {"log_error", nb::bool_(true)},
        {"clienthost", nb::none()},
        {"pid", nb::none()},
    };
    return params;
}

// Splits a call into the named parameters and the remaining named details.
std::pair<std::vector<nb::object>, nb::dict> split_call(const char *owner,
                                                        const std::vector<kelvo::Param> &params,
                                                        nb::args args, nb::kwargs kwargs) {
    nb::dict details, named;
    // A key of a str subclass compares in its own way, which may change kwargs.
    for (const auto &[key, value] : kelvo::held_items(kwargs)) {
        bool declared = false;
        // A key counts as declared if it equals any parameter name. Declared keys are bound as
        // parameters and every other key becomes a message detail.
        for (const kelvo::Param &param : params) declared |= nb::str(param.name).equal(key);
        (declared ? named : details)[key] = value;
    }
    return {kelvo::bind_arguments(owner, params, args, nb::borrow<nb::kwargs>(named)), details};
}

nb::str build_message(nb::handle self, nb::handle err_type, nb::handle clienthost, nb::handle pid,
                      nb::handle details) {
    // The first row whose name equals err_type is used. An unknown type returns "Unknown error."
    // without reading any detail.
    for (const InvalidType *type : invalid_types()) {
        if (!err_type.equal(nb::str(type->name))) continue;
        nb::list values;
        for (const char *field : type->fields)
            values.append(std::string(field) == "@client"
                              ? current_context(self, clienthost, pid)
                              : detail(details, field, err_type));
        // The format comes from the instance's _error_msgs, not from the row, so whatever that
        // mapping holds is what gets formatted.
        nb::object format = nb::getattr(self, "_error_msgs")[err_type];
        return percent_format(format, nb::tuple(values));
    }
    return nb::str("Unknown error.");
}

nb::str error_msg(nb::handle self, nb::args args, nb::kwargs kwargs) {
    auto [params, details] = split_call("_error_msg", error_msg_params(), args, kwargs);
    nb::str message = build_message(self, params[0], params[2], params[3], details);
    // The message is logged as a warning only when log_error is truthy, and it is returned either
    // way.
    if (kelvo::truthy(params[1])) log_at(self, "warning", message);
    return message;
}

// The details that some type hands on, as given; the client's pid also as
// "client_pid".
nb::dict collect_details(nb::handle kwargs) {
    nb::dict details;
    // This takes the union of every type's handed names, so the details are gathered before the
    // request type is known.
    for (const InvalidType *type : invalid_types())
        for (const char *name : type->handed) {
            if (std::string(name) == "pid") continue;
            nb::object value = kelvo::kwarg(kwargs, name);
            if (value.is_valid()) details[name] = value;
        }
    // pid wins over client_pid: a call with only client_pid=7 gets details["pid"] = 7.
    nb::object pid = kelvo::kwarg(kwargs, "pid");
    if (!pid.is_valid()) pid = kelvo::kwarg(kwargs, "client_pid");
    if (pid.is_valid()) details["pid"] = pid;
    return details;
}

nb::dict message_details(const InvalidType &type, nb::handle details) {
    nb::dict given;
    for (const char *name : type.handed) {
        bool client_field = std::string(name) == "clienthost" || std::string(name) == "pid";
        nb::object value = kelvo::kwarg(details, name);
        // A missing clienthost or pid becomes None. Any other missing handed name raises through
        // detail.
        if (!value.is_valid() && client_field) value = nb::none();
        if (!value.is_valid()) value = detail(details, name, nb::str(type.name));
        given[name] = value;
    }
    if (type.received_as_name && PyType_Check(given["received_ctx"].ptr()))
        given["received_ctx"] = nb::getattr(given["received_ctx"], "__name__");
    return given;
}

nb::object handle_invalid_request(nb::handle self, nb::handle request_type, nb::kwargs kwargs) {
    nb::dict details = collect_details(kwargs);
    for (const InvalidType *type : invalid_types()) {
        if (!request_type.equal(nb::str(type->name))) continue;
        nb::dict call = message_details(*type, details);
        call["err_type"] = request_type;
        // The message is built through the instance's _error_msg, called with the details as
        // keywords, so an override of that method is used.
        nb::object message = kelvo::call_named(nb::getattr(self, "_error_msg"), call);
        // This reads from the collected details, so strict mode raises type_error here when the
        // caller gave no clienthost or pid. A pid given as None passes.
        auto client = [&](const char *name) { return detail(details, name, request_type); };
        bool strict = nb::getattr(self, "_strictness")
                          .equal(nb::getattr(nb::getattr(self, "Mode"), "Strict"));
        if (strict) {
            // Types that tear down stop the client before the error is raised.
            if (type->tears_down) self.attr("stop_client")(client("clienthost"), client("pid"));
            kelvo::raise_error(
                globals("InvalidOperationError")(client("clienthost"), client("pid"), message));
        }
        bool lenient = nb::getattr(self, "_strictness")
                           .equal(nb::getattr(nb::getattr(self, "Mode"), "Lenient"));
        // Only invalid_stop_request reconciles in lenient mode. Every other mode, or type, ends
        // after the message.
        if (lenient && type->lenient_reconciles)
            self.attr("_handle_unexpected_stop")(client("clienthost"), client("pid"),
                                                 client("received_ctx"));
        return nb::none();
    }
    // A request_type that matches no row, including None, returns None without a message or a log
    // entry.
    return nb::none();
}

void set_mode(Request &request) {
    nb::object modes = nb::getattr(request.driver(), "Mode");
    // Any mode other than exactly "lenient" sets Strict.
    bool lenient = request["mode"].equal(nb::str("lenient"));
    nb::setattr(request.driver(), "_strictness", nb::getattr(modes, lenient ? "Lenient" : "Strict"));
}

nb::object error_msg_method(const RequestRow &row) {
    return nb::cpp_function(&error_msg, nb::name(row.name), nb::is_method(), nb::arg("args"),
                            nb::arg("kwargs"));
}

nb::object handle_invalid_request_method(const RequestRow &row) {
    // The .none() on request_type lets a None argument reach handle_invalid_request, where it
    // matches no type.
    return nb::cpp_function(&handle_invalid_request, nb::name(row.name), nb::is_method(),
                            nb::arg("request_type").none(), nb::arg("kwargs"));
}

}  // namespace invalid

}  // namespace tavdriver
