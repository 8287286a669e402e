// Internal interface of the data requests and queries: the operations of each
// of their source files and the helpers that they share.
#pragma once

#include "tavdriver_request.h"

namespace tavdriver {

// The argument rows of a request that reads only the client's identity.
nb::handle identity_rows();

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
