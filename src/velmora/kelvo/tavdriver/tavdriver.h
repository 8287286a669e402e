// Internal interface between the source files of the driver module tavdriver.
#pragma once

#include "kelvo/contexts.h"

#include <string>
#include <string_view>
#include <utility>

namespace tavdriver {

namespace nb = nanobind;

// The driver module's globals (the bound components, the classes it defines).
extern kelvo::ModuleGlobals globals;

// The driver's operations by name, filled by each source file and assembled
// into the class in the order of the request table (tavdriver_requests.h).
class Operations {
public:
    // A method implemented in C++.
    template <typename Func, typename... Extra>
    void add(const char *name, Func &&f, const Extra &...extra) {
        table_[name] =
            nb::cpp_function(std::forward<Func>(f), nb::name(name), nb::is_method(), extra...);
    }
    // A property with a getter and, optionally, a setter (null handle: read-only).
    void add_property(const char *name, nb::handle fget, nb::handle fset = nb::handle());
    // The argument rows that the request checks its struct against, which
    // its help lists.
    void arguments(const char *name, nb::handle table) { arguments_[name] = table; }
    // The operation of that name, or a null object when no file defines it.
    nb::object find(const char *name) const;
    // The argument rows of the request, or a null object when it has none.
    nb::object arguments_of(const char *name) const;

private:
    nb::dict table_;
    nb::dict arguments_;
};

// Each source file adds the operations that it implements.
void add_server_operations(Operations &ops);
void add_client_operations(Operations &ops);
void add_invalid_request_operations(Operations &ops);
void add_switch_operations(Operations &ops);
void add_context_operations(Operations &ops);
void add_handler_operations(Operations &ops);
void add_road_operations(Operations &ops);
void add_teardown_operations(Operations &ops);
void add_result_operations(Operations &ops);
void add_raskel_operations(Operations &ops);
void add_logview_operations(Operations &ops);
void add_attribute_operations(Operations &ops);
void add_lookup_operations(Operations &ops);
void add_record_operations(Operations &ops);
void add_xunit_operations(Operations &ops);
void add_outline_operations(Operations &ops);
void add_info_operations(Operations &ops);
void add_report_operations(Operations &ops);

// Defines ClientNode and ClientsTree in the module.
void define_client_tree(nb::module_ &m);
// Defines RequestHandler and OrphanFreeSimpleXMLRPCServer in the module.
void define_server_classes(nb::module_ &m);
void define_orphan_free_server(nb::module_ &m);
// The stand-alone server program; returns the process exit status.
int run_standalone(nb::handle argv);

// --- The shared steps of every request (tavdriver_request.cpp) -------------

// Logging through the driver's logger `_log`.
void log_at(nb::handle driver, const char *level, nb::handle message);
inline void log_at(nb::handle driver, const char *level, const char *message) {
    log_at(driver, level, nb::str(message));
}

// A new reference from the C API, or the pending Python error raised.
nb::object checked(PyObject *result);

// `format % values`, as Python's %-formatting gives it.
nb::str percent_format(nb::handle format, nb::handle values);
inline nb::str percent_format(const char *format, nb::handle values) {
    return percent_format(nb::str(format), values);
}

// The message formats of the invalid requests, by error type.
nb::dict error_messages();

// The request struct, checked to be a mapping (an XML-RPC struct): every
// request that reads named values takes one.
nb::dict request_struct(nb::handle kwargs);

// Writes the file `path` whole or not at all: `write(file)` fills a binary
// temporary file in the same directory, which is synced and renamed over
// `path` (velmora.utils.utils.replace_file). An earlier file survives a failure.
void write_file_atomically(nb::handle path, nb::handle write);

// Writes `text` as UTF-8 to the file `path` the same way.
void write_text_atomically(nb::handle path, nb::handle text);

// Writes the report file `name` of the logs directory `logsdir` the same way,
// through `write(file)` or as the UTF-8 of `text`; a failure is an OSError
// that names the file and the directory.
void write_logs_file(nb::handle logsdir, const char *name, nb::handle write);
void write_logs_text(nb::handle logsdir, const char *name, nb::handle text);

// The contents of a bytes object, viewed in place.
inline std::string_view bytes_view(nb::handle bytes) {
    return std::string_view(PyBytes_AS_STRING(bytes.ptr()), size_t(PyBytes_GET_SIZE(bytes.ptr())));
}

// Reads the request line and header block of the HTTP request that the
// request handler has started, as BaseHTTPRequestHandler.parse_request
// reads them, when they are in the plain form that clients send and already
// in its input buffer; false, having read nothing, otherwise.
bool read_plain_request(nb::handle handler);

// The texts of a job's requests, each kept once while anything else holds
// it: a text equal to one kept is replaced by the kept one, so that a job
// whose elements keep the same names, paths and results holds each once.
// Unlike the interpreter's table of interned texts, which on some versions
// keeps every text for good, this one drops a text once nothing but the
// table holds it, and goes with its job.
class SharedTexts {
public:
    // The kept text equal to `text`, which is kept from now on if none is.
    nb::object share(nb::handle text);

private:
    // Drops the texts that nothing else holds; the next pass comes once the
    // table has doubled, so that each pass costs at most what the texts
    // added since the last one cost.
    void prune();

    nb::dict kept_;
    Py_ssize_t prune_at_ = kFirstPrune;
    static constexpr Py_ssize_t kFirstPrune = 4096;
};

// A new table of shared texts, owned by the returned object (a capsule).
nb::object new_shared_texts();

// The table of shared texts of the driver `driver` (`_shared_texts`), or
// null when it has none.
SharedTexts *shared_texts(nb::handle driver);

// (params, method name) of an XML-RPC call, as xmlrpc.client.loads gives
// them, for a call in the form that clients write; null for any other text,
// which the standard decoder then reads. Member names, and member values
// that are short texts, are shared through `texts` when given.
nb::object read_plain_call(nb::handle data, SharedTexts *texts);

// Whether the XML elements of a call nest deeper than `levels`, found by a
// scan that skips comments, character data sections, processing
// instructions and declarations; a call in UTF-16 is scanned as its UTF-8.
bool nested_deeper_than(nb::handle data, size_t levels);

// The UTF-8 reply that carries `result`, as xmlrpc.client.dumps writes it in
// UTF-8, for the values that requests answer with (none, booleans, 32-bit
// integers, floats, texts, and lists, tuples and dicts of them, nested to any
// depth); null for any other value, which the standard marshaller then
// writes or refuses.
nb::object write_plain_reply(nb::handle result, bool allow_none);

// The driver's current context of the client, through `_get_current_context`.
nb::object current_context(nb::handle driver, nb::handle clienthost, nb::handle pid);

}  // namespace tavdriver
