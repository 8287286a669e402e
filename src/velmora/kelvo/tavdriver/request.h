// One request being served: its struct, its client and the shared steps of
// every request (argument rows, current context, invalid-request handling).
#pragma once

#include "tavdriver.h"

#include <initializer_list>

namespace tavdriver {

// A row of an argument table: name, mandatory, accepted kind ("str", "dict",
// "bool", "list", "int").
struct RowSpec {
    const char *name;
    bool mandatory;
    const char *kind;
};
constexpr RowSpec required(const char *name, const char *kind = "str") {
    return {.name = name, .mandatory = true, .kind = kind};
}
constexpr RowSpec optional(const char *name, const char *kind = "str") {
    return {.name = name, .mandatory = false, .kind = kind};
}

// An argument table made once and kept for the life of the process.
nb::handle rows(std::initializer_list<RowSpec> specs);

// The argument rows of a request that reads only the client's identity:
// "pid" and "clienthost", mandatory texts.
nb::handle identity_rows();

// Hands an invalid request of the client to the driver's
// _handle_invalid_request: its type, the client's identity and the details
// (the contexts involved, ...); returns what that returns.
nb::object hand_over_invalid(nb::handle driver, const char *type, nb::handle clienthost,
                             nb::handle pid, nb::dict details);

// isinstance(value, <the class bound in the driver module as `cls`>).
bool is_a(nb::handle value, const char *cls);

class Request {
public:
    Request(nb::handle driver, nb::handle kwargs)
        : driver_(driver), fields_(request_struct(kwargs)) {}

    nb::handle driver() const { return driver_; }
    nb::dict &fields() { return fields_; }
    // The value of a name that the request needs, present in the struct.
    nb::object operator[](const char *name) const;
    // The value of a name, or a null object when the struct does not hold it.
    nb::object get(const char *name) const { return kelvo::kwarg(fields_, name); }
    bool has(const char *name) const { return fields_.contains(name); }

    void validate(nb::handle table) const { kelvo::validate(table, fields_); }
    nb::object current() const;
    void push(nb::handle element) const;
    void pop() const;

    // Hands the case to _handle_invalid_request with the client's identity
    // and the given details; returns what it returns.
    nb::object invalid(const char *type, nb::dict details) const;
    nb::object invalid_operation(nb::handle cur, const char *operation) const;
    nb::object invalid_start(nb::handle cur, const char *received) const;
    nb::object invalid_stop(nb::handle cur, nb::handle received) const;

    // Calls another request of the driver, through its logging wrapper.
    nb::object call(const char *request, nb::handle kwargs) const {
        return driver_.attr(request)(kwargs);
    }

private:
    nb::handle driver_;
    nb::dict fields_;
};

}  // namespace tavdriver
