// Internal interface of the data requests and queries: the operations of each
// of their source files and the helpers that they share.
#pragma once

#include "tavdriver_request.h"

namespace tavdriver {

// The argument rows of a request that reads only the client's identity.
nb::handle identity_rows();

// Hands an invalid operation of the request on `ctx` to the invalid-request
// handling, with its operation text; returns what that handling returns.
nb::object invalid_operation(const Request &request, nb::handle ctx, const char *operation);

// A value as XML-RPC can carry it: an integer beyond the 32-bit range of the
// wire becomes its decimal text; every other value is returned as it is.
nb::object wire_value(nb::handle value);

// A struct key as XML-RPC can carry it: text as it is, any other key its text form.
nb::object wire_key(nb::handle key);

// The operations of each source file.
void add_attribute_operations(Operations &ops);
void add_lookup_operations(Operations &ops);
void add_record_operations(Operations &ops);

}  // namespace tavdriver
