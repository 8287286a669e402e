// The xunit report: every test script of the job execution as one JUnit test
// suite of its common sections and testcases, built and serialised by the
// junit-xml library into xunit.xml, and the dashboard fragment report.html.
#include "kelvo/jobwalk.h"
#include "kelvo/vocabularies.h"
#include "kelvo/xmlchars.h"
#include "requests/operations.h"

#include <iterator>
#include <string>
#include <vector>

namespace tavdriver {

namespace xunit {

using namespace nb::literals;

const char *const kStdout = "# FIXME: fill this with the STDOUT of the test run";
const char *const kStderr = "# FIXME: fill this with the STDERR of the test run";

// The result values that add an outcome entry to their case, each the value
// that a counter counts, with the junit-xml operation that adds it; every
// other value is a pass.
struct Outcome {
    kelvo::Counter value;
    const char *entry;
};
const Outcome kOutcomes[] = {{kelvo::Counter::failed, "add_failure_info"},
                             {kelvo::Counter::errored, "add_error_info"},
                             {kelvo::Counter::aborted, "add_error_info"},
                             {kelvo::Counter::skipped, "add_skipped_info"},
                             {kelvo::Counter::blocked, "add_skipped_info"}};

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

// "{counter padded to three digits}_{name}".
nb::str numbered(size_t counter, nb::handle name) {
    return format("{}_{}", globals("pad_number")(counter), name);
}

// The junit-xml module, bound by the driver module when it could import it.
nb::object junit_library() {
    try {
        return globals("junit_xml");
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_AttributeError)) throw;
    }
    throw nb::import_error(
        "the xunit report needs the junit-xml library (module junit_xml), which could not be "
        "imported");
}

// The pretty-printed document with every tab, line feed and carriage return
// inside a tag written as its character reference. The DOM printer that
// junit-xml ends with writes them raw in attribute values before Python 3.13,
// where a reader would get spaces; it escapes "<" and ">" in every text and
// value, so each "<" ... ">" is markup and white space inside it other than
// the single blanks between attributes lies in attribute values.
nb::str white_space_referenced_in_tags(nb::str document) {
    std::string text = nb::cast<std::string>(document), out;
    out.reserve(text.size());
    bool in_tag = false;
    for (char c : text) {
        in_tag = c == '<' || (in_tag && c != '>');
        const char *reference = in_tag ? kelvo::white_space_reference(c) : nullptr;
        if (reference)
            out += reference;
        else
            out += c;
    }
    return nb::str(out.c_str(), out.size());
}

// Makes the suites and cases of the job through junit-xml, as a visitor of
// the job walk.
class XunitBuilder : public kelvo::JobVisitor {
public:
    XunitBuilder(nb::handle driver, nb::handle url)
        : driver_(driver),
          junit_(junit_library()),
          output_(clean(format(" Please see the result link to view the log: {}", url))) {}

    // The job walk's hooks: one suite per script, one case per entry.
    void script(nb::handle) {
        cases_ = nb::list();
        modules_ = nb::set();
        case_counter_ = 0;
    }
    void entry(nb::handle element, const char *) {
        cases_.append(test_case(element, ++case_counter_, modules_));
    }
    void script_done(nb::handle script) {
        nb::object name = nb::len(modules_) == 1
                              ? modules_.attr("pop")()
                              : nb::getattr(nb::getattr(script, "initinfo"), "taskid");
        suites_.append(junit_.attr("TestSuite")(clean(numbered(++suite_counter_, name)), cases_));
    }

    const nb::list &suites() const { return suites_; }

    nb::str document(nb::handle suites) {
        nb::object text = junit_.attr("to_xml_report_string")(suites, "encoding"_a = "UTF-8");
        if (replaced_)
            log_at(driver_, "warning",
                   "The xunit report text held characters that XML 1.0 does not allow; each "
                   "was replaced by U+FFFD");
        return white_space_referenced_in_tags(nb::str(text));
    }

private:
    nb::object test_case(nb::handle element, size_t counter, nb::set &modules) {
        nb::object elapsed = elapsed_seconds(element);
        nb::object module = module_of(element);
        if (module.is_valid()) modules.add(module);
        nb::object test_case = junit_.attr("TestCase")(
            clean(numbered(counter, nb::getattr(element, "name"))), "classname"_a = nb::none(),
            "elapsed_sec"_a = elapsed, "stdout"_a = kStdout, "stderr"_a = kStderr);
        nb::object value = nb::getattr(kelvo::field(element, "result"), "value");
        for (const Outcome &outcome : kOutcomes) {
            if (!value.equal(nb::str(kelvo::counter_name(outcome.value)))) continue;
            test_case.attr(outcome.entry)("message"_a = clean(format("Test {}", value)),
                                          "output"_a = output_);
            break;
        }
        return test_case;
    }

    static nb::object elapsed_seconds(nb::handle element) {
        nb::object span = checked(PyNumber_Subtract(nb::getattr(element, "stoptime").ptr(),
                                                    nb::getattr(element, "starttime").ptr()));
        return span.attr("total_seconds")();
    }

    // The last dotted part of the element's extra["module"]; a null object,
    // logged, when the element declares no module it could be read from.
    nb::object module_of(nb::handle element) {
        try {
            nb::object module = kelvo::field(element, "extra")["module"];
            return module.attr("split")(".")[-1];
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_Exception)) throw;
        }
        log_debug(driver_, format("No testcase module declared for section {}.", element));
        return nb::object();
    }

    // The text with every character that XML 1.0 forbids replaced by U+FFFD.
    nb::str clean(nb::str text) {
        PyObject *s = text.ptr();
        Py_ssize_t length = PyUnicode_GET_LENGTH(s);
        int kind = PyUnicode_KIND(s);
        const void *data = PyUnicode_DATA(s);
        Py_ssize_t first = 0;
        while (first < length && !kelvo::xml_forbidden(PyUnicode_READ(kind, data, first))) ++first;
        if (first == length) return text;
        replaced_ = true;
        std::vector<Py_UCS4> chars(static_cast<size_t>(length));
        for (Py_ssize_t i = 0; i < length; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            chars[i] = kelvo::xml_forbidden(c) ? 0xFFFD : c;
        }
        return nb::borrow<nb::str>(
            checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(), length)));
    }

    nb::handle driver_;
    nb::object junit_;
    bool replaced_ = false;
    nb::str output_;
    nb::list suites_;
    size_t suite_counter_ = 0;
    nb::list cases_;  // the current script's
    nb::set modules_;
    size_t case_counter_ = 0;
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

    XunitBuilder builder(self, url);
    nb::object testsuite = nb::getattr(nb::getattr(self, "_kelvo"), "testsuite");
    kelvo::walk_job(nb::getattr(testsuite, "batchrun"), {.lists = kelvo::kScriptLists}, builder);
    nb::object logsdir = nb::getattr(self, "_logsdir");
    write_logs_text(logsdir, "xunit.xml", builder.document(builder.suites()));
    write_logs_text(logsdir, "report.html", fragment(testsuite, url));
}

}  // namespace xunit

}  // namespace tavdriver
