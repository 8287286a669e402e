// Lookups on the caller's context: the summary counters of a testsuite or
// test script, the results of testcases and subtests by id in the enclosing
// test script, the search of the server's own log file, and the testsuite
// information.
#include "data.h"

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

nb::object set_summary(nb::handle self, nb::handle kwargs) {
    Request request(self, kwargs);
    request.validate(identity_rows());
    nb::object ctx = request.current();
    if (!is_a(ctx, "TestSuite") && !is_a(ctx, "TestScript"))
        return request.invalid_operation(ctx, " set summary ");
    kelvo::hand_on(nb::getattr(ctx, "summary"), request.fields());
    return nb::none();
}

// The current context's summary, else a new counter: its struct form.
nb::dict get_summary(nb::handle self, nb::handle kwargs) {
    Request request(self, kwargs);
    request.validate(identity_rows());
    nb::object summary = summary_of(request.current());
    return counter_struct(summary.is_valid() ? summary : globals("ResultCounter")());
}

// The current context's summary with its weight; none without a summary.
nb::object get_summary_detail(nb::handle self, nb::handle kwargs) {
    Request request(self, kwargs);
    request.validate(identity_rows());
    nb::object summary = summary_of(request.current());
    if (!summary.is_valid()) return nb::none();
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

// A result lookup: the id's key, the test script's lookup and the fault of an unknown id.
struct ResultLookup {
    const char *id_key, *lookup, *not_found;
    nb::handle (*table)();
};
const ResultLookup kTestcaseLookup = {
    .id_key = "tcid", .lookup = "get_testcase", .not_found = "TestcaseNotFound", .table = [] {
        static nb::handle table = rows({required("pid"), required("clienthost"), required("tcid")});
        return table;
    }};
const ResultLookup kSubtestLookup = {
    .id_key = "subtcid", .lookup = "get_subtest", .not_found = "SubTestNotFound", .table = [] {
        static nb::handle table =
            rows({required("pid"), required("clienthost"), required("subtcid")});
        return table;
    }};

// The stored result value of the testcase or subtest that the enclosing test
// script of the caller's context knows by that id.
nb::object result_of(const ResultLookup &kind, nb::handle self, nb::handle kwargs) {
    Request request(self, kwargs);
    request.validate(kind.table());
    nb::object id = request[kind.id_key];
    nb::object script = enclosing_script(request.current());
    nb::object found = script.is_valid() ? script.attr(kind.lookup)(id) : nb::object();
    if (!found.is_valid() || !kelvo::truthy(found)) kelvo::raise_error(globals(kind.not_found)(id));
    return nb::getattr(kelvo::field(found, "result"), "value");
}

// --- The server's log file -------------------------------------------------

// The text to look for: the struct's "msg", which must be text.
nb::str wanted_text(nb::handle kwargs) {
    nb::dict fields = request_struct(kwargs);
    nb::object msg = kelvo::kwarg(fields, "msg");
    if (!msg.is_valid())
        throw nb::key_error("log_file_contains needs the text to look for in 'msg'");
    if (!PyUnicode_Check(msg.ptr()))
        throw nb::type_error(
            ("'msg' must be text, not " + nb::cast<std::string>(kelvo::bare_type_name(msg)))
                .c_str());
    return nb::borrow<nb::str>(msg);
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
// read as the log handler writes it, UTF-8 text.
bool log_file_contains(nb::handle self, nb::handle kwargs) {
    nb::object path = globals("os").attr("path").attr("join")(nb::getattr(self, "_logsdir"),
                                                              nb::getattr(self, "_logfilename"));
    nb::object file =
        kelvo::import_attr("builtins", "open")(path, "r", nb::arg("encoding") = "utf-8");
    bool found;
    try {
        found = file_holds(file, wanted_text(kwargs));
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return found;
}

nb::object get_tc_result(nb::handle self, nb::handle kwargs) {
    return result_of(kTestcaseLookup, self, kwargs);
}
nb::handle get_tc_result_rows() { return kTestcaseLookup.table(); }

nb::object get_subtc_result(nb::handle self, nb::handle kwargs) {
    return result_of(kSubtestLookup, self, kwargs);
}
nb::handle get_subtc_result_rows() { return kSubtestLookup.table(); }

nb::dict get_testsuite_info(nb::handle, nb::handle) { return nb::dict(); }

}  // namespace lookups

}  // namespace tavdriver
