// Lookups on the caller's context: the summary counters of a testsuite or
// test script, the results of testcases and subtests by id in the enclosing
// test script, the search of the server's own log file, and the testsuite
// information.
#include "queries/data.h"
#include "requests/kinds.h"

#include <string>
#include <vector>

namespace tavdriver {

namespace lookups {

// The log file is searched this many characters at a time, so that a log of
// any size is never read whole.
const Py_ssize_t kLogChunk = 1 << 20;

// --- Summary counters ------------------------------------------------------

// The struct form of a result counter: its entries by name, each as the wire carries it.
nb::dict counter_struct(nb::handle counter) {
    nb::dict form;
    for (nb::handle name : counter.attr("keys")()) form[name] = wire_value(counter[name]);
    return form;
}

nb::object summary_of(nb::handle ctx) {
    return kelvo::has_field(ctx, "summary") ? nb::getattr(ctx, "summary") : nb::object();
}

nb::object set_summary(Request &request) {
    nb::object ctx = request.current();
    kelvo::hand_on(nb::getattr(ctx, "summary"), request.fields());
    return nb::none();
}

// The current context's summary, else a new counter: its struct form.
nb::dict get_summary(Request &request) {
    nb::object summary = summary_of(request.current());
    return counter_struct(summary.is_valid() ? summary : globals("ResultCounter")());
}

// The current context's summary with its weight; the row's needs have
// tested that it has a summary.
nb::object get_summary_detail(Request &request) {
    nb::object summary = nb::getattr(request.current(), "summary");
    nb::dict form = counter_struct(summary);
    form["weight"] = wire_value(nb::getattr(summary, "weight"));
    return form;
}

// --- Results by id ---------------------------------------------------------

// The first test script on the way up the parent links, else a null object.
nb::object enclosing_script(nb::handle ctx) {
    nb::object element = nb::borrow(ctx);
    while (!element.is_none()) {
        if (is_a(element, "TestScript")) return element;
        element = element.attr("get_parent")();
    }
    return nb::object();
}

nb::object find_parent_testscript(nb::handle, nb::handle cur_ctx) {
    nb::object script = enclosing_script(cur_ctx);
    if (!script.is_valid()) kelvo::raise_error(globals("TestscriptNotFound")());
    return script;
}

// A result lookup: its row, the kind of the test it finds and the fault of
// an unknown id.
struct ResultLookup {
    RequestRow request;
    const ContextKind &kind;
    const char *not_found;
};

// The key of the id that `kind`'s start declares, as a lookup takes it: it
// names a test that exists, where the start names the one it makes.
Key id_lookup_key(const ContextKind &kind) {
    Key key = kind.start.key(kind.start.element_id_key());
    key.element_id = false;
    return key;
}

// What a lookup of a test of `kind` answers in another context than its
// enclosing test script's, for the help: the fault `not_found`, with its code.
const char *not_found_words(const ContextKind &kind, const char *not_found) {
    nb::object code = nb::getattr(kelvo::shared_global("KelvoFaultCodes"), not_found);
    return kept(std::string("in any other no ") + kind.tags[0] + " is found (" + not_found +
                ", fault " + nb::cast<std::string>(nb::str(code)) + ")");
}

// The lookup `name` of a test of the kind of class `cls`, which takes the id
// by that kind's key; another context than the enclosing test script's gets
// the fault `not_found`.
ResultLookup result_lookup(const char *name, const char *summary, const char *cls,
                           const char *not_found) {
    const ContextKind &kind = context_kind(cls);
    return {.request = {.name = name, .logged = Logged::yes, .summary = summary,
                        .keys = keys(kIdentity, {id_lookup_key(kind)}),
                        .others = kOthersIgnored,
                        .needs = {.classes = {"TestScript"}, .refusal = Refusal::by_handler,
                                  .or_inside = true,
                                  .otherwise = not_found_words(kind, not_found)},
                        .changes_job = false},
            .kind = kind,
            .not_found = not_found};
}

// The result lookups, made at their first use: they read the kinds' rows,
// which are made at theirs.
const std::vector<ResultLookup> &result_lookups() {
    static const std::vector<ResultLookup> lookups = {
        result_lookup("get_tc_result", "The result of a testcase of the caller's test script.",
                      "TrialOutcome", "TestcaseNotFound"),
        result_lookup("get_subtc_result",
                      "The result of a subtest of a testcase of the test script.",
                      "ChildTrialOutcome", "SubTestNotFound"),
    };
    return lookups;
}

// The stored result value of the testcase or subtest that the enclosing test
// script of the caller's context knows by that id: the script answers the
// lookup of the kind's container under the same name.
nb::object result_of(const ResultLookup &lookup, Request &request) {
    nb::object id = request[lookup.kind.start.element_id_key()];
    nb::object script = enclosing_script(request.current());
    nb::object found =
        script.is_valid() ? script.attr(lookup.kind.container.lookup)(id) : nb::object();
    if (!found.is_valid() || !kelvo::truthy(found))
        kelvo::raise_error(globals(lookup.not_found)(id));
    return nb::getattr(kelvo::field(found, "result"), "value");
}

// --- The server's log file -------------------------------------------------

// The text to look for: the struct's "msg", which must be text.
nb::str wanted_text(const Request &request) {
    return nb::borrow<nb::str>(request.needed_typed("msg"));
}

// Reads the open text file chunk by chunk; the window of each chunk begins
// with the last characters of the one before, so a text that straddles two
// chunks is found too.
bool file_holds(nb::handle file, nb::handle text) {
    // A text that straddles into a chunk has at most all but one of its
    // characters before it.
    Py_ssize_t keep = nb::len(text) > 0 ? nb::len(text) - 1 : 0;
    nb::object tail = nb::str("");
    for (;;) {
        nb::object chunk = file.attr("read")(kLogChunk);
        nb::object window = tail + chunk;
        int found = PySequence_Contains(window.ptr(), text.ptr());
        if (found < 0) throw nb::python_error();
        if (found == 1) return true;
        if (nb::len(chunk) == 0) return false;
        Py_ssize_t size = nb::len(window);
        tail = checked(PyUnicode_Substring(window.ptr(), size > keep ? size - keep : 0, size));
    }
}

// True when the server's log file holds the struct's "msg". The file is
// read as the log handler writes it, UTF-8 text; it is opened before the
// struct is read, so a missing log is the first refusal.
bool log_file_contains(const RequestRow &row, nb::handle self, nb::handle kwargs) {
    nb::object path = globals("os").attr("path").attr("join")(nb::getattr(self, "_logsdir"),
                                                              nb::getattr(self, "_logfilename"));
    nb::object file =
        kelvo::import_attr("builtins", "open")(path, "r", nb::arg("encoding") = "utf-8");
    bool found;
    try {
        found = file_holds(file, wanted_text(Request(self, kwargs, row)));
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return found;
}

nb::object log_file_contains_method(const RequestRow &row) {
    return nb::cpp_function(
        [&row](nb::handle self, nb::handle kwargs) { return log_file_contains(row, self, kwargs); },
        nb::name(row.name), nb::is_method(), nb::arg("kwargs").none());
}

void add_result_requests(const AddOperation &add) {
    add_struct_requests(add, result_lookups(), &result_of);
}

nb::dict get_testsuite_info(nb::handle) { return nb::dict(); }

}  // namespace lookups

}  // namespace tavdriver
