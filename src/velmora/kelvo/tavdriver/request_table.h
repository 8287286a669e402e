// The driver's request table: one row per operation of the TavDriver class,
// in the order of the class surface.
#pragma once

#include "tavdriver.h"

#include <vector>

namespace tavdriver {

// How the log wrapper shows a call of the operation.
enum class Logged {
    no,       // not wrapped
    whole,    // log_it: the whole call
    showing,  // log_it_showing: only the values of the keys `shown`
};

struct RequestRow {
    const char *name;
    Bind handler;                   // makes its operation
    Logged logged = Logged::no;
    Arguments arguments = nullptr;  // the rows its struct is checked against; null: none
    const char *summary = nullptr;  // one line for the help; every public request has one
    std::vector<const char *> shown = {};
    bool test_management = false;   // exists only with the test-management component
};

// Every operation, in the order of the class surface. A row names the
// handler and the argument rows that the file of its concern exposes
// (tavdriver.h); the start and stop requests of the kind table take both
// from the kind's row (kind_request, kind_rows).
const std::vector<RequestRow> &request_table();

// The help of a request: its summary and each key of its struct with its
// type and whether it is required.
nb::str request_help(const RequestRow &row);

}  // namespace tavdriver
