// The JUnit document of the xunit report, written in one pass in the layout
// of junit-xml's pretty-printed report.
#include "reports/junit_document.h"

#include "kelvo/xmlchars.h"

#include <cmath>

namespace tavdriver {

namespace xunit {

namespace {

const char *const kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// The fixed system-out and system-err elements of every case.
const char *const kCaseStreams =
    "\t\t\t<system-out># FIXME: fill this with the STDOUT of the test run</system-out>\n"
    "\t\t\t<system-err># FIXME: fill this with the STDERR of the test run</system-err>\n";

// The characters that junit-xml strips from its serialised document: the C0
// controls but tab and line feed (a carriage return survives only in an
// attribute value, where it was written as a reference), some C1 controls,
// the surrogates and the noncharacters.
constexpr bool junit_strips(Py_UCS4 c) {
    return c <= 0x08 || (c >= 0x0B && c <= 0x1F) || (c >= 0x7F && c <= 0x84) ||
           (c >= 0x86 && c <= 0x9F) || (c >= 0xD800 && c <= 0xDFFF) ||
           (c >= 0xFDD0 && c <= 0xFDDF) || (c & 0xFFFE) == 0xFFFE;
}

// The DOM printer escapes a double quote in text before Python 3.13.
constexpr bool kQuoteEscapedInText = PY_VERSION_HEX < 0x030D0000;

// Python's float formats: "%f", and repr (what str gives).
std::string python_float(double value, char format, int precision, int flags) {
    char *text = PyOS_double_to_string(value, format, precision, flags, nullptr);
    if (!text) throw nb::python_error();
    std::string result(text);
    PyMem_Free(text);
    return result;
}

std::string fixed_six(double value) { return python_float(value, 'f', 6, 0); }
std::string float_repr(double value) { return python_float(value, 'r', 0, Py_DTSF_ADD_DOT_0); }

void append_attribute(std::string &out, const char *name, const std::string &value) {
    out += ' ';
    out += name;
    out += "=\"";
    out += value;
    out += '"';
}

const char *entry_tag(Entry entry) {
    switch (entry) {
        case Entry::failure: return "failure";
        case Entry::error: return "error";
        default: return "skipped";
    }
}

}  // namespace

void FloatSum::add(double value) {
    empty_ = false;
#if PY_VERSION_HEX >= 0x030C0000
    double sum = sum_ + value;
    if (std::fabs(sum_) >= std::fabs(value))
        compensation_ += (sum_ - sum) + value;
    else
        compensation_ += (value - sum) + sum_;
    sum_ = sum;
#else
    sum_ += value;
#endif
}

double FloatSum::total() const {
    if (compensation_ != 0.0 && std::isfinite(compensation_)) return sum_ + compensation_;
    return sum_;
}

void JunitDocument::add_case(nb::handle name, double elapsed, Entry entry, nb::handle message,
                             nb::handle output) {
    cases_ += "\t\t<testcase name=\"";
    append(cases_, name, Context::attribute);
    cases_ += '"';
    if (elapsed != 0.0) {
        append_attribute(cases_, "time", fixed_six(elapsed));
        suite_time_.add(elapsed);
    }
    cases_ += ">\n";
    if (entry != Entry::none) {
        const char *tag = entry_tag(entry);
        cases_ += "\t\t\t<";
        cases_ += tag;
        cases_ += " type=\"";
        cases_ += tag;
        cases_ += "\" message=\"";
        append(cases_, message, Context::attribute);
        cases_ += "\">";
        append(cases_, output, Context::text);
        cases_ += "</";
        cases_ += tag;
        cases_ += ">\n";
    }
    cases_ += kCaseStreams;
    cases_ += "\t\t</testcase>\n";
    ++cases_count_;
    errors_ += entry == Entry::error;
    failures_ += entry == Entry::failure;
    skipped_ += entry == Entry::skipped;
}

// The suite's time is str() of sum() over its nonzero times: the int 0 when
// there are none; the document's is the float sum of the suites' times.
void JunitDocument::add_suite(nb::handle name) {
    suites_ += "\t<testsuite disabled=\"0\"";
    append_attribute(suites_, "errors", std::to_string(errors_));
    append_attribute(suites_, "failures", std::to_string(failures_));
    suites_ += " name=\"";
    append(suites_, name, Context::attribute);
    suites_ += '"';
    append_attribute(suites_, "skipped", std::to_string(skipped_));
    append_attribute(suites_, "tests", std::to_string(cases_count_));
    double time = suite_time_.total();
    append_attribute(suites_, "time", suite_time_.empty() ? "0" : float_repr(time));
    if (cases_count_ == 0) {
        suites_ += "/>\n";
    } else {
        suites_ += ">\n";
        suites_ += cases_;
        suites_ += "\t</testsuite>\n";
    }
    ++suite_count_;
    tests_total_ += cases_count_;
    errors_total_ += errors_;
    failures_total_ += failures_;
    time_total_ += time;
    cases_.clear();
    cases_count_ = errors_ = failures_ = skipped_ = 0;
    suite_time_ = FloatSum();
}

// The totals' attributes come in the order junit-xml first sets them; a
// document without suites has none.
std::string JunitDocument::text() const {
    std::string out = kDeclaration;
    if (suite_count_ == 0) return out + "<testsuites/>\n";
    out.reserve(out.size() + suites_.size() + 200);
    out += "<testsuites disabled=\"0\"";
    append_attribute(out, "errors", std::to_string(errors_total_));
    append_attribute(out, "failures", std::to_string(failures_total_));
    append_attribute(out, "tests", std::to_string(tests_total_));
    append_attribute(out, "time", float_repr(time_total_));
    out += ">\n";
    out += suites_;
    out += "</testsuites>\n";
    return out;
}

// Appends the str `value` as UTF-8, escaped for its context, straight from
// the str's own storage; no Python code runs meanwhile.
void JunitDocument::append(std::string &out, nb::handle value, Context context) {
    PyObject *text = value.ptr();
    if (!PyUnicode_Check(text)) throw nb::type_error("a JUnit document value must be a str");
    const void *data = PyUnicode_DATA(text);
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            append_units(out, static_cast<const Py_UCS1 *>(data), length, context);
            break;
        case PyUnicode_2BYTE_KIND:
            append_units(out, static_cast<const Py_UCS2 *>(data), length, context);
            break;
        default:
            append_units(out, static_cast<const Py_UCS4 *>(data), length, context);
    }
}

template <typename Unit>
void JunitDocument::append_units(std::string &out, const Unit *units, Py_ssize_t length,
                                 Context context) {
    for (Py_ssize_t i = 0; i < length; ++i) append_char(out, units[i], context);
}

// A character that XML 1.0 forbids becomes U+FFFD; in an attribute value a
// tab, line feed or carriage return becomes its reference; what junit-xml
// strips is dropped; markup characters are escaped as the DOM printer does.
void JunitDocument::append_char(std::string &out, Py_UCS4 c, Context context) {
    if (kelvo::xml_forbidden(c)) {
        replaced_forbidden_ = true;
        out += "\xEF\xBF\xBD";
        return;
    }
    if (context == Context::attribute) {
        if (const char *reference = kelvo::white_space_reference(c)) {
            out += reference;
            return;
        }
    }
    if (junit_strips(c)) return;
    switch (c) {
        case '&': out += "&amp;"; return;
        case '<': out += "&lt;"; return;
        case '>': out += "&gt;"; return;
        case '"':
            if (context == Context::attribute || kQuoteEscapedInText) {
                out += "&quot;";
                return;
            }
            break;
        default: break;
    }
    if (c < 0x80) {
        out += static_cast<char>(c);
        return;
    }
    char bytes[4];
    out.append(bytes, static_cast<size_t>(kelvo::write_utf8(bytes, c) - bytes));
}

}  // namespace xunit

}  // namespace tavdriver
