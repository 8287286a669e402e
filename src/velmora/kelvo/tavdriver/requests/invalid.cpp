// Invalid requests: their messages, the strict and lenient handling, set_mode.
#include "requests/operations.h"

#include "kelvo/held.h"

#include <string>

namespace tavdriver {

namespace invalid {

// The named details of an invalid request, as a mapping that the message
// builder reads; a detail that a message needs and nobody passed is an error.
nb::object detail(nb::handle details, const char *name, nb::handle err_type) {
    nb::object value = kelvo::kwarg(details, name);
    if (!value.is_valid())
        throw nb::type_error((std::string("the ") + nb::cast<std::string>(nb::str(err_type)) +
                              " message needs the detail '" + name + "'")
                                 .c_str());
    return value;
}

// The message fields of each error type, in placeholder order; "@client"
// stands for the current context of the client named by clienthost and pid.
struct MessageFields {
    const char *type;
    std::vector<const char *> fields;
};

const std::vector<MessageFields> &message_fields() {
    static const std::vector<MessageFields> table = {
        {"invalid_stop_request", {"received_ctx", "cur_ctx"}},
        {"invalid_start_request", {"received_ctx", "cur_ctx"}},
        {"duplicate_id", {"received_ctx", "id", "@client"}},
        {"no_initinfo", {"@client"}},
        {"no_runinfo", {"@client"}},
        {"duplicate_infrahandler", {"tag", "name", "@client"}},
        {"invalid_operation", {"operation", "cur_ctx"}},
    };
    return table;
}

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
        for (const kelvo::Param &param : params) declared |= nb::str(param.name).equal(key);
        (declared ? named : details)[key] = value;
    }
    return {kelvo::bind_arguments(owner, params, args, nb::borrow<nb::kwargs>(named)), details};
}

nb::str build_message(nb::handle self, nb::handle err_type, nb::handle clienthost, nb::handle pid,
                      nb::handle details) {
    for (const MessageFields &entry : message_fields()) {
        if (!err_type.equal(nb::str(entry.type))) continue;
        nb::list values;
        for (const char *field : entry.fields)
            values.append(std::string(field) == "@client"
                              ? current_context(self, clienthost, pid)
                              : detail(details, field, err_type));
        nb::object format = nb::getattr(self, "_error_msgs")[err_type];
        return percent_format(format, nb::tuple(values));
    }
    return nb::str("Unknown error.");
}

nb::str error_msg(nb::handle self, nb::args args, nb::kwargs kwargs) {
    auto [params, details] = split_call("_error_msg", error_msg_params(), args, kwargs);
    nb::str message = build_message(self, params[0], params[2], params[3], details);
    if (kelvo::truthy(params[1])) log_at(self, "warning", message);
    return message;
}

// What _handle_invalid_request hands to _error_msg for each type; the
// duplicate-id kind travels as its bare class name.
struct InvalidRequest {
    const char *type;
    std::vector<const char *> message_details;
    bool tears_down;  // strict mode stops the client subtree first
};

const std::vector<InvalidRequest> &invalid_requests() {
    static const std::vector<InvalidRequest> table = {
        {"invalid_start_request", {"cur_ctx", "received_ctx"}, true},
        {"invalid_stop_request", {"cur_ctx", "received_ctx"}, true},
        {"no_initinfo", {"clienthost", "pid"}, false},
        {"no_runinfo", {"clienthost", "pid"}, false},
        {"duplicate_infrahandler", {"clienthost", "pid", "tag", "name"}, false},
        {"invalid_operation", {"operation", "cur_ctx"}, false},
        {"duplicate_id", {"received_ctx", "id", "clienthost", "pid"}, false},
    };
    return table;
}

nb::dict collect_details(nb::handle kwargs) {
    nb::dict details;
    for (const char *name : {"cur_ctx", "received_ctx", "clienthost", "tag", "name", "operation",
                             "id"}) {
        nb::object value = kelvo::kwarg(kwargs, name);
        if (value.is_valid()) details[name] = value;
    }
    nb::object pid = kelvo::kwarg(kwargs, "pid");
    if (!pid.is_valid()) pid = kelvo::kwarg(kwargs, "client_pid");
    if (pid.is_valid()) details["pid"] = pid;
    return details;
}

nb::dict message_details(const InvalidRequest &request, nb::handle details) {
    nb::dict given;
    for (const char *name : request.message_details) {
        bool client_field = std::string(name) == "clienthost" || std::string(name) == "pid";
        nb::object value = kelvo::kwarg(details, name);
        if (!value.is_valid() && client_field) value = nb::none();
        if (!value.is_valid()) value = detail(details, name, nb::str(request.type));
        given[name] = value;
    }
    if (std::string(request.type) == "duplicate_id" && PyType_Check(given["received_ctx"].ptr()))
        given["received_ctx"] = nb::getattr(given["received_ctx"], "__name__");
    return given;
}

nb::object handle_invalid_request(nb::handle self, nb::handle request_type, nb::kwargs kwargs) {
    nb::dict details = collect_details(kwargs);
    for (const InvalidRequest &request : invalid_requests()) {
        if (!request_type.equal(nb::str(request.type))) continue;
        nb::dict call = message_details(request, details);
        call["err_type"] = request_type;
        nb::object message = kelvo::call_named(nb::getattr(self, "_error_msg"), call);
        auto client = [&](const char *name) { return detail(details, name, request_type); };
        bool strict = nb::getattr(self, "_strictness")
                          .equal(nb::getattr(nb::getattr(self, "Mode"), "Strict"));
        if (strict) {
            if (request.tears_down) self.attr("stop_client")(client("clienthost"), client("pid"));
            kelvo::raise_error(
                globals("InvalidOperationError")(client("clienthost"), client("pid"), message));
        }
        bool lenient = nb::getattr(self, "_strictness")
                           .equal(nb::getattr(nb::getattr(self, "Mode"), "Lenient"));
        if (lenient && std::string(request.type) == "invalid_stop_request")
            self.attr("_handle_unexpected_stop")(client("clienthost"), client("pid"),
                                                 client("received_ctx"));
        return nb::none();
    }
    return nb::none();
}

void set_mode(Request &request) {
    nb::object modes = nb::getattr(request.driver(), "Mode");
    bool lenient = request["mode"].equal(nb::str("lenient"));
    nb::setattr(request.driver(), "_strictness", nb::getattr(modes, lenient ? "Lenient" : "Strict"));
}

nb::object error_msg_method(const RequestRow &row) {
    return nb::cpp_function(&error_msg, nb::name(row.name), nb::is_method(), nb::arg("args"),
                            nb::arg("kwargs"));
}

nb::object handle_invalid_request_method(const RequestRow &row) {
    return nb::cpp_function(&handle_invalid_request, nb::name(row.name), nb::is_method(),
                            nb::arg("request_type").none(), nb::arg("kwargs"));
}

}  // namespace invalid

// The message formats of the invalid requests, in their table order.
nb::dict error_messages() {
    nb::dict messages;
    messages["invalid_stop_request"] =
        "INVALID_STOP_REQUEST. Received stop request for %s in a %s context.";
    messages["invalid_start_request"] = "INVALID_START_REQUEST. Cannot start %s context inside %s.";
    messages["duplicate_id"] =
        "DUPLICATE_ID. A %s with ID %s already exists in %s. Attributes of the existing one "
        "will be updated.";
    messages["no_initinfo"] = "NO_INITINFO. The current context %s does not have initinfo section.";
    messages["no_runinfo"] = "NO_RUNINFO. The current context %s does not have runinfo section.";
    messages["duplicate_infrahandler"] =
        "DUPLICATE_INFRAHANDLER. A(n) %s InfraHandlerSection named '%s' already exists in %s. ";
    messages["invalid_operation"] = "INVALID_OPERATION. Cannot '%s' in %s.";
    return messages;
}

}  // namespace tavdriver
