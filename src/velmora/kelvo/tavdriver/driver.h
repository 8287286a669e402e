// What every file of the driver uses: the module's globals, logging, checked
// C API results, the request struct, atomic file writing, the client's
// current context.
#pragma once

#include "kelvo/contexts.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavdriver {

namespace nb = nanobind;

// The driver module's globals (the bound components, the classes it defines).
extern kelvo::ModuleGlobals globals;

// The module's name: the module of the classes it defines, and its logger's name.
inline constexpr const char *kModule = "velmora.kelvo.tavdriver";

// Defines ClientNode and ClientsTree in the module.
void define_client_tree(nb::module_ &m);
// Defines RequestHandler and OrphanFreeSimpleXMLRPCServer in the module.
void define_server_classes(nb::module_ &m);
void define_orphan_free_server(nb::module_ &m);
// The stand-alone server program; returns the process exit status.
int run_standalone(nb::handle argv);

// --- The shared steps of every request (requests/request.cpp) --------------

// Logging through the driver's logger `_log`; a long message is cut as a
// logged text is (kelvo::logged_text): a record that names a client's long
// text holds no more of it than the arguments record does.
void log_at(nb::handle driver, const char *level, nb::handle message);
inline void log_at(nb::handle driver, const char *level, const char *message) {
    log_at(driver, level, nb::str(message));
}
// log_at(driver, "debug", message) through the fast record route
// (kelvo::DebugRecords) while `_log` is the driver's own logger, as it is
// once the driver is made: for a request that writes a record per element.
void log_debug(nb::handle driver, nb::handle message);
// The same for messages that a request gathered while it worked, written in
// one go: each line as log_debug writes it, all at the time of this call.
void log_debug(nb::handle driver, const std::vector<nb::object> &messages);

// A new reference from the C API, or the pending Python error raised.
nb::object checked(PyObject *result);

// `format % values`, as Python's %-formatting gives it.
nb::str percent_format(nb::handle format, nb::handle values);
inline nb::str percent_format(const char *format, nb::handle values) {
    return percent_format(nb::str(format), values);
}

// The field `name` of `owner`, which native code reads as a list: a value of
// another type is refused with TypeError.
nb::list list_field(nb::handle owner, const char *name);

// The request's own copy of the struct, at every depth (kelvo::struct_copy),
// checked to be a mapping (an XML-RPC struct): every request that reads named
// values takes one. A request fills in defaults and takes keys out of its
// copy, and Python code that its checks or the elements run cannot change
// what it reads, at any depth, through the caller's dicts.
nb::dict request_struct(nb::handle kwargs);

// Writes the file `path` whole or not at all: `write(file)` fills a binary
// temporary file in the same directory, which is synced and renamed over
// `path` (velmora.utils.utils.replace_file). An earlier file survives a failure.
void write_file_atomically(nb::handle path, nb::handle write);

// Writes `text` as UTF-8 to the file `path` the same way.
void write_text_atomically(nb::handle path, nb::handle text);

// Writes the report file `name` of the logs directory `logsdir` the same way,
// through `write(file)`, as the UTF-8 of `text` or as the UTF-8 bytes `utf8`;
// a failure is an OSError that names the file and the directory.
void write_logs_file(nb::handle logsdir, const char *name, nb::handle write);
void write_logs_text(nb::handle logsdir, const char *name, nb::handle text);
void write_logs_utf8(nb::handle logsdir, const char *name, const std::string &utf8);

// The driver's current context of the client, through `_get_current_context`.
nb::object current_context(nb::handle driver, nb::handle clienthost, nb::handle pid);

}  // namespace tavdriver
