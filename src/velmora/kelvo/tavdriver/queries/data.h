// The helpers that the data requests, queries and reports share.
#pragma once

#include "requests/operations.h"

namespace tavdriver {

// A value as XML-RPC can carry it: an integer beyond the 32-bit range of the
// wire becomes its decimal text; every other value is returned as it is.
nb::object wire_value(nb::handle value);

// A struct key as XML-RPC can carry it: text as it is, any other key its text form.
nb::object wire_key(nb::handle key);

// A stored result value in upper case, as the script and diagnostics reports,
// the rerun information and the test-management records show it. A value
// that is no text (the result element stores a nil value as it comes) is
// taken by its text form, as the details report writes it: nil reads "NONE".
nb::object upper_case_result(nb::handle value);

// The entries of one kind that a context's run information recorded, in
// arrival order, read through its view `name` ("comments", "diags", "errors",
// "pauses", ...): a tuple.
nb::object run_entries(nb::handle context, const char *name);

}  // namespace tavdriver
