// Invalid requests: the table of their types and their messages.
#include "requests/invalid.h"

#include <cctype>
#include <string>

namespace tavdriver {

// The types of invalid request, one row each (see InvalidType).
const InvalidType kInvalidStopRequest = {
    .name = "invalid_stop_request",
    .format = "Received stop request for %s in a %s context.",
    .fields = {"received_ctx", "cur_ctx"},
    .handed = {"cur_ctx", "received_ctx"},
    .tears_down = true,
    .lenient_reconciles = true};
// Same fields and handed details as the stop request, and it also tears down in strict mode.
// Without lenient_reconciles, lenient mode only builds and logs the message.
const InvalidType kInvalidStartRequest = {
    .name = "invalid_start_request",
    .format = "Cannot start %s context inside %s.",
    .fields = {"received_ctx", "cur_ctx"},
    .handed = {"cur_ctx", "received_ctx"},
    .tears_down = true};
// "@client" is filled from clienthost and pid, so both are handed even though the message has no
// field for them. A received_ctx that is a class is handed as its __name__.
const InvalidType kDuplicateId = {
    .name = "duplicate_id",
    .format = "A %s with ID %s already exists in %s. Attributes of the existing "
              "one will be updated.",
    .fields = {"received_ctx", "id", "@client"},
    .handed = {"received_ctx", "id", "clienthost", "pid"},
    .received_as_name = true};
// The only placeholder is "@client", so the message needs no detail beyond clienthost and pid, and
// both may be None.
const InvalidType kNoInitinfo = {
    .name = "no_initinfo",
    .format = "The current context %s does not have initinfo section.",
    .fields = {"@client"},
    .handed = {"clienthost", "pid"}};
const InvalidType kNoRuninfo = {
    .name = "no_runinfo",
    .format = "The current context %s does not have runinfo section.",
    .fields = {"@client"},
    .handed = {"clienthost", "pid"}};
// The fields follow the placeholder order of the format. The handed names can come in any order
// because they are passed as named details.
const InvalidType kDuplicateInfrahandler = {
    .name = "duplicate_infrahandler",
    .format = "A(n) %s InfraHandlerSection named '%s' already exists in "
              "%s. ",
    .fields = {"tag", "name", "@client"},
    .handed = {"clienthost", "pid", "tag", "name"}};
const InvalidType kInvalidOperation = {
    .name = "invalid_operation",
    .format = "Cannot '%s' in %s.",
    .fields = {"operation", "cur_ctx"},
    .handed = {"operation", "cur_ctx"}};

// The table is built once, on the first call. Its order is the order of the _error_msgs entries,
// and callers take the first row whose name matches.
const std::vector<const InvalidType *> &invalid_types() {
    static const std::vector<const InvalidType *> table = {
        &kInvalidStopRequest, &kInvalidStartRequest, &kDuplicateId, &kNoInitinfo, &kNoRuninfo,
        &kDuplicateInfrahandler, &kInvalidOperation};
    return table;
}

// Each message starts with its type's name in upper case.
nb::dict error_messages() {
    nb::dict messages;
    for (const InvalidType *type : invalid_types()) {
        std::string message = type->name;
        // Casting to unsigned char keeps std::toupper defined for bytes above 127.
        for (char &c : message) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // For example, "no_runinfo" maps to "NO_RUNINFO. The current context %s does not have
        // runinfo section.", with the %s left for build_message to fill.
        messages[type->name] = message + ". " + type->format;
    }
    return messages;
}

}  // namespace tavdriver
