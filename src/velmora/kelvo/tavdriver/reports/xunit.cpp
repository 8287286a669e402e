// The xunit report: every test script of the job execution as one JUnit test
// suite of its common sections and testcases, written into xunit.xml as the
// junit-xml library writes it, and the dashboard fragment report.html.
#include "kelvo/jobwalk.h"
#include "kelvo/vocabularies.h"
#include "reports/junit_document.h"
#include "requests/operations.h"

#include <iterator>
#include <string>
#include <vector>

namespace tavdriver {

namespace xunit {

using namespace nb::literals;

// The result values that add an outcome entry to their case, each the value
// that a counter counts, with the entry it adds; every other value is a pass.
struct Outcome {
    kelvo::Counter value;
    Entry entry;
};
const Outcome kOutcomes[] = {{kelvo::Counter::failed, Entry::failure},
                             {kelvo::Counter::errored, Entry::error},
                             {kelvo::Counter::aborted, Entry::error},
                             {kelvo::Counter::skipped, Entry::skipped},
                             {kelvo::Counter::blocked, Entry::skipped}};

// The testsuite summary counters that the fragment shows, in its order, each
// with its label and whether the fragment's line ends after it.
struct ShownCounter {
    kelvo::Counter counter;
    const char *label;
    bool line_ends = false;
};
const ShownCounter kShownCounters[] = {
    {kelvo::Counter::passed, "P"},         {kelvo::Counter::passx, "Px", true},
    {kelvo::Counter::failed, "F", true},   {kelvo::Counter::skipped, "S"},
    {kelvo::Counter::blocked, "B", true},  {kelvo::Counter::errored, "E"},
    {kelvo::Counter::aborted, "A"}};

// Where a line of the fragment's counters goes on.
const char *const kCountersLineBreak = ",\n                         ";

// The dashboard fragment, filled by str.format with `title`, `counters` (the
// shown counters with their labels) and `rate`, the success rate.
const char *const kFragment =
    "<style type='text/css'>\n"
    "    div#main-panel-content>table table{{min-width:580px;}}\n"
    "    div#main-panel-content>table table tbody td.tdFirst{{width:141px;}}\n"
    "    div#main-panel-content>table.tblReport {{margin-top: 1em; margin-left: 1em;}}\n"
    "</style>\n"
    "<table class='tblReport'>\n"
    "    <tbody>\n"
    "        <tr>\n"
    "            <td class='tdFirst'>\n"
    "                <img style=\"width: 48px; height: 48px;\n"
    "                           \"src=\n"
    "                           \"https://dashboard.velmora.example/static/images/report-48.png\"\n"
    "                />\n"
    "            </td>\n"
    "            <td>\n"
    "                {title} ({counters})\n"
    "                <br /><b>Success Rate</b>: {rate:.2f}%\n"
    "            </td>\n"
    "        </tr>\n"
    "    </tbody>\n"
    "</table>";

nb::str format(const char *pattern, nb::handle first) {
    return nb::str(nb::str(pattern).attr("format")(first));
}
nb::str format(const char *pattern, nb::handle first, nb::handle second) {
    return nb::str(nb::str(pattern).attr("format")(first, second));
}

// What str.format puts for a "{}" with `value`: format(value, "").
nb::object format_field(nb::handle value) {
    return checked(PyObject_Format(value.ptr(), kelvo::interned("").ptr()));
}

// "{counter padded to three digits}_{name}", filled as str.format fills it.
nb::str numbered(size_t counter, nb::handle name) {
    nb::object padded = format_field(globals("pad_number")(counter));
    nb::object shown = format_field(name);
    return nb::borrow<nb::str>(checked(PyUnicode_FromFormat("%U_%U", padded.ptr(), shown.ptr())));
}

// Fails unless the driver module could import the junit-xml library: the
// report is that library's document, though written here without its help.
void require_junit_library() {
    try {
        globals("junit_xml");
        return;
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_AttributeError)) throw;
    }
    throw nb::import_error(
        "the xunit report needs the junit-xml library (module junit_xml), which could not be "
        "imported");
}

// Writes the suites and cases of the job into the JUnit document, as a
// visitor of the job walk.
class XunitBuilder : public kelvo::JobVisitor {
public:
    XunitBuilder(nb::handle driver, nb::handle url)
        : driver_(driver),
          output_(format(" Please see the result link to view the log: {}", url)) {}

    // The job walk's hooks: one suite per script, one case per entry.
    void script(nb::handle) {
        modules_ = nb::set();
        case_counter_ = 0;
    }
    void entry(nb::handle element, const char *) { add_case(element, ++case_counter_); }
    void script_done(nb::handle script) {
        write_undeclared();
        nb::object name = nb::len(modules_) == 1
                              ? modules_.attr("pop")()
                              : nb::getattr(nb::getattr(script, "initinfo"), "taskid");
        document_.add_suite(numbered(++suite_counter_, name));
    }

    // The document's UTF-8 text; logs a warning when a value held characters
    // that XML 1.0 forbids.
    std::string text() {
        write_undeclared();
        if (document_.replaced_forbidden())
            log_at(driver_, "warning",
                   "The xunit report text held characters that XML 1.0 does not allow; each "
                   "was replaced by U+FFFD");
        return document_.text();
    }

    // Logs the messages of the entries without a module that are not logged
    // yet: a debug record each, written in one go, which costs a fraction of
    // a write per record.
    void write_undeclared() {
        std::vector<nb::object> messages = std::move(undeclared_);
        undeclared_.clear();
        log_debug(driver_, messages);
    }

private:
    void add_case(nb::handle element, size_t counter) {
        double elapsed = elapsed_seconds(element);
        nb::object module = module_of(element);
        if (module.is_valid()) modules_.add(module);
        nb::str name = numbered(counter, nb::getattr(element, "name"));
        nb::object value = nb::getattr(kelvo::field(element, "result"), "value");
        for (const Outcome &outcome : kOutcomes) {
            if (!value.equal(nb::str(kelvo::counter_name(outcome.value)))) continue;
            document_.add_case(name, elapsed, outcome.entry, format("Test {}", value), output_);
            return;
        }
        document_.add_case(name, elapsed, Entry::none, nb::none(), nb::none());
    }

    static double elapsed_seconds(nb::handle element) {
        nb::object span = checked(PyNumber_Subtract(nb::getattr(element, "stoptime").ptr(),
                                                    nb::getattr(element, "starttime").ptr()));
        double seconds = PyFloat_AsDouble(span.attr("total_seconds")().ptr());
        if (seconds == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return seconds;
    }

    // The last dotted part of the element's extra["module"]; a null object,
    // logged, when the element declares no module it could be read from.
    nb::object module_of(nb::handle element) {
        try {
            if (nb::object module = declared_module(element); module.is_valid())
                return last_dotted_part(module);
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_Exception)) throw;
        }
        undeclared_.push_back(undeclared_module_message(element));
        if (undeclared_.size() == kUndeclaredKept) write_undeclared();
        return nb::object();
    }

    // extra["module"]; a null object when the element has no `extra`, or an
    // `extra` dict has no "module": those usual absences raise nothing.
    static nb::object declared_module(nb::handle element) {
        nb::object extra = kelvo::optional_field(element, kelvo::interned("extra"));
        if (!extra.is_valid()) return extra;
        if (PyDict_CheckExact(extra.ptr())) return kelvo::dict_item(extra, kelvo::interned("module"));
        return extra["module"];
    }

    // module.split(".")[-1], cut from a str without making the list.
    static nb::object last_dotted_part(nb::handle module) {
        if (!PyUnicode_CheckExact(module.ptr())) return module.attr("split")(".")[-1];
        Py_ssize_t length = PyUnicode_GET_LENGTH(module.ptr());
        Py_ssize_t dot = PyUnicode_FindChar(module.ptr(), '.', 0, length, -1);
        if (dot == -2) throw nb::python_error();
        if (dot == -1) return nb::borrow(module);
        return checked(PyUnicode_Substring(module.ptr(), dot + 1, length));
    }

    // "No testcase module declared for section {}." filled as str.format fills it.
    static nb::object undeclared_module_message(nb::handle element) {
        nb::object shown = format_field(element);
        return checked(
            PyUnicode_FromFormat("No testcase module declared for section %U.", shown.ptr()));
    }

    nb::handle driver_;
    nb::str output_;
    JunitDocument document_;
    size_t suite_counter_ = 0;
    nb::set modules_;  // of the current script's entries
    size_t case_counter_ = 0;
    // The messages of entries without a module, kept back until the script
    // ends, or until there are this many, or the walk stops.
    static constexpr size_t kUndeclaredKept = 1024;
    std::vector<nb::object> undeclared_;
};

// The text form of a value as a plain str: a str subclass's own methods then
// never see what the report hands to str's (the escaping's tables).
nb::str plain_text(nb::handle value) {
    return nb::borrow<nb::str>(checked(PyUnicode_FromObject(kelvo::text_form(value).ptr())));
}

// The fragment's title: the testsuite name, escaped, linked to the job's
// page when a URL is given; the URL is escaped (its white space as character
// references) and quoted.
nb::str fragment_title(nb::handle name, nb::handle url) {
    nb::object escape = kelvo::import_attr("html", "escape");
    nb::object text = escape(kelvo::text_form(name));
    if (url.is_none() || !kelvo::truthy(url)) return nb::str(text);
    nb::object href = kelvo::with_white_space_references(escape(plain_text(url)));
    return format("<a href=\"{}\">{}</a>", href, text);
}

// The shown counters of `summary` with their labels, their text escaped.
nb::str shown_counters(nb::handle summary) {
    nb::object escape = kelvo::import_attr("html", "escape");
    nb::list pieces;
    for (size_t i = 0; i < std::size(kShownCounters); ++i) {
        const ShownCounter &shown = kShownCounters[i];
        if (i > 0) pieces.append(kShownCounters[i - 1].line_ends ? kCountersLineBreak : ", ");
        pieces.append(nb::str(shown.label) + nb::str(": "));
        pieces.append(escape(kelvo::text_form(summary[kelvo::counter_name(shown.counter)])));
    }
    return nb::borrow<nb::str>(nb::str("").attr("join")(pieces));
}

// The fragment with the testsuite's title and summary counters (their text
// escaped) and success rate.
nb::str fragment(nb::handle testsuite, nb::handle url) {
    nb::object summary = nb::getattr(testsuite, "summary");
    nb::str counters = shown_counters(summary);
    nb::object rate = summary[kelvo::derived_name(kelvo::Derived::success_rate)];
    nb::object name = nb::getattr(nb::getattr(testsuite, "initinfo"), "name");
    return nb::str(nb::str(kFragment).attr("format")("title"_a = fragment_title(name, url),
                                                     "counters"_a = counters,
                                                     "rate"_a = rate));
}

void generate_xunit(Request &request) {
    nb::handle self = request.driver();
    nb::object url = request.value_of("quayhub_url");
    if (!url.is_valid()) url = nb::none();
    log_at(self, "info", "Generating xunit report files");

    require_junit_library();
    XunitBuilder builder(self, url);
    nb::object testsuite = nb::getattr(nb::getattr(self, "_kelvo"), "testsuite");
    try {
        kelvo::walk_job(nb::getattr(testsuite, "batchrun"), {.lists = kelvo::kScriptLists},
                        builder);
    } catch (...) {
        builder.write_undeclared();
        throw;
    }
    nb::object logsdir = nb::getattr(self, "_logsdir");
    write_logs_utf8(logsdir, "xunit.xml", builder.text());
    write_logs_text(logsdir, "report.html", fragment(testsuite, url));
}

}  // namespace xunit

}  // namespace tavdriver
