// The types of invalid request, one row each, which every caller names.
#pragma once

#include "driver.h"

#include <vector>

namespace tavdriver {

// One type of invalid request: its message and how the driver handles it.
struct InvalidType {
    const char *name;    // the type as _handle_invalid_request and _error_msg take it
    const char *format;  // its message after the name in upper case, one %s per field
    // The message's fields in placeholder order; "@client" stands for the
    // current context of the client named by clienthost and pid.
    std::vector<const char *> fields;
    // What _handle_invalid_request hands to _error_msg, from its details.
    std::vector<const char *> handed;
    bool tears_down = false;          // strict mode stops the client subtree first
    bool lenient_reconciles = false;  // lenient mode reconciles the client's contexts
    bool received_as_name = false;    // a received_ctx that is a class is handed as its name
};

extern const InvalidType kInvalidStopRequest;
extern const InvalidType kInvalidStartRequest;
extern const InvalidType kDuplicateId;
extern const InvalidType kNoInitinfo;
extern const InvalidType kNoRuninfo;
extern const InvalidType kDuplicateInfrahandler;
extern const InvalidType kInvalidOperation;

// Every type, in the order of the driver's `_error_msgs`.
const std::vector<const InvalidType *> &invalid_types();

// The message formats of the invalid requests, by type: the driver's `_error_msgs`.
nb::dict error_messages();

}  // namespace tavdriver
