// pagewright: gathers a testsuite's log view page data and renders it through the template.
#include "kelvo/contexts.h"
#include "kelvo/jobwalk.h"
#include "kelvo/vocabularies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace {

kelvo::ModuleGlobals globals;

const char *const kTemplate = "log_view_template.html";

// What one log slice may bring into the page unless the module's
// `slice_limit` says otherwise: a runaway log must not make the page unusable.
const long long kSliceLimit = 256 * 1024;

// ---- Log slices ------------------------------------------------------------

// A file descriptor, closed when it goes out of scope, also on an error.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    OpenFile(OpenFile &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    OpenFile &operator=(OpenFile &&) = delete;
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// Raises the OSError of the current errno (FileNotFoundError, ...) for `path`.
[[noreturn]] void raise_os_error(nb::handle path) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw nb::python_error();
}

// Opens a log file for reading; `size` receives its current size. Only a
// regular file is read: a fifo or a device could block the server or never
// end. O_NONBLOCK keeps the open of a fifo from waiting for a writer; it
// changes nothing for a regular file.
OpenFile open_regular_file(nb::handle path, long long &size) {
    nb::bytes name = nb::borrow<nb::bytes>(kelvo::import_attr("os", "fsencode")(path));
    OpenFile file(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.fd() < 0) raise_os_error(path);
    struct stat info;
    if (::fstat(file.fd(), &info) != 0) raise_os_error(path);
    if (!S_ISREG(info.st_mode))
        throw nb::value_error(
            ("log file " + nb::cast<std::string>(nb::repr(path)) + " is not a regular file")
                .c_str());
    size = info.st_size;
    return file;
}

// The log-file attribute `key` ("begin", "size"), which must be a whole number.
long long whole_number(nb::handle attrs, const char *key) {
    nb::object value = attrs[key];
    if (!PyLong_Check(value.ptr()))
        throw nb::type_error(("log file attribute '" + std::string(key) +
                              "' must be a whole number, not " +
                              nb::cast<std::string>(nb::repr(value)))
                                 .c_str());
    long long number = PyLong_AsLongLong(value.ptr());
    if (number == -1 && PyErr_Occurred()) throw nb::python_error();
    return number;
}

// Reads `count` bytes from `offset`, fewer when the file ends first (a file
// may shrink while it is read).
std::string read_at(const OpenFile &file, nb::handle path, long long offset, long long count) {
    std::string bytes(static_cast<size_t>(count), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t got = ::pread(file.fd(), &bytes[done], bytes.size() - done, offset + done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) raise_os_error(path);
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

// The length of `bytes` without the UTF-8 character that a cut left
// incomplete at its end, so that a cut slice does not end in a replacement
// character.
size_t whole_characters(const std::string &bytes) {
    size_t length = bytes.size();
    size_t trailing = 0;
    while (trailing < 3 && trailing < length &&
           (static_cast<unsigned char>(bytes[length - 1 - trailing]) & 0xC0) == 0x80)
        ++trailing;
    if (trailing == length) return length;
    unsigned char lead = static_cast<unsigned char>(bytes[length - 1 - trailing]);
    size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return needed > trailing + 1 ? length - trailing - 1 : length;
}

// The line ends "\r\n" and "\r" as "\n", as a text file is read.
std::string unified_line_ends(const std::string &raw) {
    std::string text;
    text.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\r') {
            text += raw[i];
            continue;
        }
        text += '\n';
        if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    }
    return text;
}

// The part of the log file that a section wrote, with line ends made "\n".
struct LogSlice {
    std::string text;       // UTF-8 bytes, possibly invalid
    long long omitted = 0;  // bytes of the slice left out by the limit
};

// Up to `size` bytes from byte `begin` of the section's log file (a negative
// size: to its end), never more than `limit`. A begin at or beyond the end
// gives the empty slice.
LogSlice read_slice(nb::handle section, long long limit) {
    nb::object path = section.attr("get_logfilepath")();
    long long file_size = 0;
    OpenFile file = open_regular_file(path, file_size);
    nb::object attrs = nb::getattr(section.attr("get_logfile")(), "attrs");
    long long begin = whole_number(attrs, "begin");
    long long size = whole_number(attrs, "size");
    if (begin < 0)
        throw nb::value_error(("log file attribute 'begin' of " +
                               nb::cast<std::string>(nb::repr(path)) +
                               " is negative: " + std::to_string(begin))
                                  .c_str());
    long long available = std::max(0LL, file_size - begin);
    long long wanted = size < 0 ? available : std::min(size, available);
    std::string raw = read_at(file, path, begin, std::min(wanted, limit));
    if (static_cast<long long>(raw.size()) < wanted) raw.resize(whole_characters(raw));
    return {unified_line_ends(raw), wanted - static_cast<long long>(raw.size())};
}

long long slice_limit() {
    long long limit = nb::cast<long long>(globals("slice_limit"));
    if (limit <= 0)
        throw nb::value_error("pagewright.slice_limit must be a positive number of bytes");
    return limit;
}

// The log record of a section: its text and the height of its box, 14 pixels
// per line and two more lines. A slice cut by the limit also says how many
// bytes it left out ("omitted").
nb::dict log_dict(nb::handle section) {
    LogSlice slice = read_slice(section, slice_limit());
    PyObject *text = PyUnicode_DecodeUTF8(slice.text.data(),
                                          static_cast<Py_ssize_t>(slice.text.size()), "replace");
    if (!text) throw nb::python_error();
    long long lines = std::count(slice.text.begin(), slice.text.end(), '\n');
    nb::dict log;
    log["data"] = nb::steal(text);
    log["height"] = (lines + 2) * 14;
    if (slice.omitted > 0) log["omitted"] = slice.omitted;
    return log;
}

// ---- Records of the page ---------------------------------------------------

nb::object result_value(nb::handle element) {
    return nb::getattr(kelvo::field(element, "result"), "value");
}

nb::dict section_dict(nb::handle section) {
    nb::dict record;
    record["data"] = section;
    record["result"] = result_value(section);
    record["logs"] = log_dict(section);
    return record;
}

// A version value worth showing: set, and not the text of a none value.
bool is_version(nb::handle value) {
    if (value.is_none()) return false;
    return !value.equal(nb::str("none")) && !value.equal(nb::str("None"));
}

// The version fields of a testcase's init info, under their page names.
nb::dict version_metadata(nb::handle initinfo) {
    nb::dict metadata;
    for (const kelvo::VersionField &version : kelvo::kVersionFields) {
        nb::object value = nb::getattr(initinfo, version.name);
        if (is_version(value)) metadata[version.page_key] = value;
    }
    return metadata;
}

nb::object display_name(nb::handle name, nb::handle id) {
    if (name.equal(id)) return nb::borrow(name);
    return nb::str("{}: {}").format(id, name);
}

// One item of a test script: a common section or a testcase (which carries
// init info, and so its own id and versions).
nb::dict test_record(nb::handle item) {
    nb::dict test;
    nb::object name = nb::getattr(item, "name");
    test["name"] = name;
    test["id"] = name;
    test["result"] = result_value(item);
    test["runtime"] = nb::getattr(item, "runtime");
    test["initinfo"] = nb::none();
    test["sections"] = nb::list();
    if (kelvo::has_field(item, "initinfo")) {
        nb::object initinfo = nb::getattr(item, "initinfo");
        test["initinfo"] = initinfo;
        test["id"] = nb::getattr(nb::getattr(initinfo, "id"), "idtypevalue");
        test["metadata"] = version_metadata(initinfo);
    }
    test["display_name"] = display_name(name, test["id"]);
    return test;
}

// The page's test scripts, as a visitor of the job walk: each script with
// its common setup, testcases and common cleanup, in that order, and their
// sections; verify and modify sections and subtests are not on the page.
class PageScripts : public kelvo::JobVisitor {
public:
    void script(nb::handle script) {
        nb::object initinfo = nb::getattr(script, "initinfo");
        nb::dict record;
        record["name"] = nb::getattr(nb::getattr(initinfo, "script"), "name");
        record["id"] = nb::getattr(initinfo, "taskid");
        record["runtime"] = nb::getattr(script, "runtime");
        record["initinfo"] = initinfo;
        tests_ = nb::list();
        record["testcases"] = tests_;
        scripts_.append(record);
    }
    void entry(nb::handle item, const char *) {
        nb::dict test = test_record(item);
        sections_ = test["sections"];
        tests_.append(test);
    }
    void section(nb::handle section) { sections_.append(section_dict(section)); }

    // The records of the scripts of `batchrun`, added to `scripts`.
    void fill(nb::handle batchrun, nb::list scripts) {
        scripts_ = scripts;
        kelvo::walk_job(batchrun, {.lists = kelvo::kShownLists, .sections = true}, *this);
    }

private:
    nb::list scripts_, tests_, sections_;
};

// ---- Page-wide values ------------------------------------------------------

// The counters of `summary` added in the given order, as they are stored.
template <size_t N>
nb::object sum_of(nb::handle summary, const kelvo::Counter (&counters)[N]) {
    nb::object total;
    for (kelvo::Counter counter : counters) {
        nb::object value = nb::getattr(summary, kelvo::counter_name(counter));
        total = total.is_valid() ? nb::object(total + value) : value;
    }
    return total;
}

// The stop time rounded up to the next whole second.
nb::object end_time(nb::handle stoptime) {
    if (nb::cast<long>(nb::getattr(stoptime, "microsecond")) <= 0) return nb::borrow(stoptime);
    return stoptime.attr("replace")(nb::arg("microsecond") = 0) +
           globals("timedelta")(nb::arg("seconds") = 1);
}

// The module's names of the result values that an overall result is made
// of, from velmora.results' table: the best value, where every overall
// result starts, and the value that each counter adds when it is set.
struct OverallNames {
    std::string start;
    std::vector<std::pair<kelvo::Counter, std::string>> added;  // in the counters' order
};
const OverallNames *overall_names;  // set at load, kept for the process

// Binds each result value of velmora.results' table under its name, and
// finds the value of each counter that adds to the overall result; fails the
// load when the table has no value of such a counter's name.
void bind_result_values(nb::module_ &m) {
    auto names = std::make_unique<OverallNames>();
    std::map<std::string, std::string> by_lower_name;
    for (nb::handle value : nb::tuple(kelvo::import_attr("velmora.results", "RESULT_VALUES"))) {
        std::string name = nb::cast<std::string>(nb::repr(value));
        m.attr(name.c_str()) = value;
        if (names->start.empty()) names->start = name;
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        by_lower_name[lower] = name;
    }
    for (const kelvo::CounterRow &counter : kelvo::kCounters) {
        if (!counter.in_overall) continue;
        auto found = by_lower_name.find(counter.name);
        if (found == by_lower_name.end())
            throw std::runtime_error(std::string("the counter ") + counter.name +
                                     " adds to the overall result, but velmora.results."
                                     "RESULT_VALUES has no value of that name");
        names->added.emplace_back(counter.counter, found->second);
    }
    overall_names = names.release();
}

// Rolls the counters of a summary into one result: starting from the best
// result value, each counter that is set and stands for a result value adds
// it, in the counters' order; the result values decide what a sum is.
nb::object get_overall_result(nb::handle summary) {
    nb::object overall = globals(overall_names->start.c_str());
    for (const auto &[counter, name] : overall_names->added)
        if (kelvo::truthy(nb::getattr(summary, kelvo::counter_name(counter))))
            overall = overall + globals(name.c_str());
    return overall;
}

// The counters whose result values the page shows in a tone of their own,
// named after the value; any other value is "unset".
const kelvo::Counter kTones[] = {kelvo::Counter::passed,  kelvo::Counter::passx,
                                 kelvo::Counter::failed,  kelvo::Counter::errored,
                                 kelvo::Counter::aborted, kelvo::Counter::blocked,
                                 kelvo::Counter::skipped};

// The rules of the template's style that each tone needs, "{}" standing for
// the tone's name: its colour, its badge and its item border.
const char *const kToneRules[] = {"--{}: #", ".badge.{} { background: var(--{}); }",
                                  "div.item.tone-{} { border-left-color: var(--{}); }"};

// The template must style every tone: checked when the module loads.
void check_template_tones() {
    nb::object files = kelvo::import_attr("importlib.resources", "files");
    nb::object text = files("velmora.kelvo.logview").attr("joinpath")("templates", kTemplate)
                          .attr("read_text")(nb::arg("encoding") = "utf-8");
    for (kelvo::Counter counter : kTones)
        for (const char *rule : kToneRules) {
            nb::object wanted = nb::str(rule).attr("replace")("{}", kelvo::counter_name(counter));
            if (!nb::cast<bool>(text.attr("__contains__")(wanted)))
                throw std::runtime_error(std::string("the log view template has no rule ") +
                                         nb::cast<std::string>(wanted));
        }
}

// The template's variables for the testsuite `context`.
nb::dict page_info(nb::handle context) {
    nb::dict page;
    nb::list scripts;
    page["testscripts"] = scripts;
    nb::object batchrun = nb::getattr(context, "batchrun");
    PageScripts().fill(batchrun, scripts);
    page["context"] = context;
    page["runtime"] = nb::str(nb::getattr(batchrun, "runtime"));
    nb::object stoptime = nb::getattr(batchrun, "stoptime");
    page["date"] = stoptime.attr("date")().attr("isoformat")();
    nb::object summary = nb::getattr(context, "summary");
    page["overall_result"] = nb::str(get_overall_result(summary)).attr("upper")();
    page["total_pass"] = sum_of(summary, kelvo::kSuccessCounters);
    page["total_fail"] = sum_of(summary, kelvo::kBadCounters);
    page["end_time"] = end_time(stoptime);
    return page;
}

// The filter `attribute`: the value escaped for an attribute, its tab, line
// feed and carriage return as character references, so that the browser
// reads them back (it reads a raw carriage return as a line feed).
nb::object attribute_value(nb::handle value) {
    nb::object markupsafe = globals("markupsafe");
    nb::str escaped = nb::str(markupsafe.attr("escape")(value));
    return markupsafe.attr("Markup")(kelvo::with_white_space_references(escaped));
}

// The tone of a result value's text in lower case: the value's own when it
// has one, else "unset".
nb::str result_tone(nb::handle text) {
    for (kelvo::Counter counter : kTones) {
        nb::str tone(kelvo::counter_name(counter));
        if (text.equal(tone)) return tone;
    }
    return nb::str("unset");
}

// The text of a value as markupsafe's soft_str gives it, which Jinja's
// `string`, `lower` and `upper` filters take: a str as it is, anything else
// as str() makes it.
nb::object soft_text(nb::handle value) {
    return PyUnicode_Check(value.ptr()) ? nb::borrow(value) : nb::object(nb::str(value));
}

// The filter `tone`: the tone of a result's text in lower case, "unset" for
// a false result.
nb::str tone(nb::handle result) {
    if (!kelvo::truthy(result)) return result_tone(nb::str(""));
    return result_tone(soft_text(result).attr("lower")());
}

// The filter `result_text`: a result's text in capitals, "NO RESULT" for a
// false result.
nb::object result_text(nb::handle result) {
    if (!kelvo::truthy(result)) return nb::str("NO RESULT");
    return soft_text(result).attr("upper")();
}

// The filter `duration`: a run time's text without its fraction of a
// second, "not stopped" for none.
nb::object duration(nb::handle value) {
    if (value.is_none()) return nb::str("not stopped");
    return soft_text(value).attr("split")(".")[0];
}

// Whether a tone (or a result value's text in lower case) stands for a
// failure of the run.
bool failure_tone(nb::handle text) {
    for (kelvo::Counter counter : kelvo::kBadCounters)
        if (text.equal(nb::str(kelvo::counter_name(counter)))) return true;
    return false;
}

// The filter `total_count`: the count of every counted result that a
// summary derives from its counters.
nb::object total_count(nb::handle summary) {
    return nb::getattr(summary, kelvo::derived_name(kelvo::Derived::total));
}

// The filter `version_label`: the label of a version under its page name.
nb::str version_label(nb::handle page_key) {
    for (const kelvo::VersionField &version : kelvo::kVersionFields)
        if (page_key.equal(nb::str(version.page_key))) return nb::str(version.label);
    throw nb::key_error(nb::cast<std::string>(nb::repr(page_key)).c_str());
}

// The filter `skipped_count`: a summary's count of skipped results.
nb::object skipped_count(nb::handle summary) {
    return nb::getattr(summary, kelvo::counter_name(kelvo::Counter::skipped));
}

// ---- What the page lists --------------------------------------------------

// The anchor of a row: "t", its script's number, "-" and its own number in
// the script, both counted from 1.
nb::str row_anchor(long long script_number, long long row_number) {
    return nb::str("t{}-{}").format(script_number, row_number);
}

// The filter `listing`: what the page lists, counted over its script
// records. "failures": the failed rows, each as (script, row, anchor), in
// page order; "failure_counts" and "common_counts": each script's count of
// failed rows and of common sections (rows without init info);
// "testcases", "commons" and "sections": the page's counts of testcases,
// common sections and sections.
nb::dict listing(nb::handle scripts) {
    nb::list failures, failure_counts, common_counts;
    long long rows = 0, commons = 0, sections = 0, script_number = 0;
    for (nb::handle script : kelvo::held_iteration(scripts)) {
        long long failed = 0, script_commons = 0, row_number = 0;
        ++script_number;
        for (nb::handle test : kelvo::held_iteration(nb::object(script["testcases"]))) {
            ++row_number;
            nb::object result = test["result"];
            if (failure_tone(tone(result))) {
                failures.append(nb::make_tuple(script, test, row_anchor(script_number, row_number)));
                ++failed;
            }
            if (nb::object(test["initinfo"]).is_none()) ++script_commons;
            sections += static_cast<long long>(nb::len(nb::object(test["sections"])));
        }
        rows += row_number;
        commons += script_commons;
        failure_counts.append(failed);
        common_counts.append(script_commons);
    }
    nb::dict listed;
    listed["failures"] = failures;
    listed["failure_counts"] = failure_counts;
    listed["common_counts"] = common_counts;
    listed["testcases"] = rows - commons;
    listed["commons"] = commons;
    listed["sections"] = sections;
    return listed;
}

// ---- Sections of a row's body ---------------------------------------------

// The page's HTML is built as UTF-8 bytes; a lone surrogate of a text
// passes through as its own three bytes, so that the page's text carries it
// as the template's rendering would.
const char *const kSurrogates = "surrogatepass";

// Appends the UTF-8 bytes of the str `text`, escaping & < > ' " as
// character references as markupsafe does when `escaped`.
void append_utf8(std::string &html, nb::handle text, bool escaped) {
    nb::object utf8 = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", kSurrogates));
    if (!utf8.is_valid()) throw nb::python_error();
    const char *bytes = PyBytes_AS_STRING(utf8.ptr());
    size_t size = static_cast<size_t>(PyBytes_GET_SIZE(utf8.ptr()));
    if (!escaped) {
        html.append(bytes, size);
        return;
    }
    html.reserve(html.size() + size);
    for (size_t i = 0; i < size; ++i) {
        switch (bytes[i]) {
        case '&': html += "&amp;"; break;
        case '<': html += "&lt;"; break;
        case '>': html += "&gt;"; break;
        case '\'': html += "&#39;"; break;
        case '"': html += "&#34;"; break;
        default: html += bytes[i];
        }
    }
}

// Appends `value` as the template's autoescaping writes it: a str escaped
// natively, any other value as markupsafe.escape gives it.
void append_escaped(std::string &html, nb::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return append_utf8(html, value, true);
    append_utf8(html, nb::str(globals("markupsafe").attr("escape")(value)), false);
}

// The number of lines of a log text: its line ends, one more when its last
// line has none.
long long line_count(long long height, nb::handle text) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    bool open_last_line = length > 0 && PyUnicode_READ_CHAR(text.ptr(), length - 1) != '\n';
    return height / 14 - 2 + (open_last_line ? 1 : 0);
}

// The filter `section_html`: the HTML of one section record of a row's
// body, with every text of the report escaped. Its summary shows the
// section's tone, result, name and line count, with the path of its log
// file as its title; its log slice stays inert in a <template> until the
// section is opened; a slice cut by the limit ends in a note of where the
// whole text is. A failed section starts open. Rows hold thousands of
// sections, so this part of the page is written natively.
nb::object section_html(nb::handle record) {
    nb::object data = record["data"];
    nb::object result = record["result"];
    nb::object logs = record["logs"];
    nb::str section_tone = tone(result);
    bool bad = failure_tone(section_tone);
    nb::object path = data.attr("get_logfilepath")();
    nb::object text = logs["data"];
    if (!PyUnicode_Check(text.ptr())) throw nb::type_error("a section's log text must be a str");
    long long height = nb::cast<long long>(logs["height"]);
    long long lines = line_count(height, text);

    std::string html = bad ? "<details class=\"section bad\" open><summary title=\""
                           : "<details class=\"section good\"><summary title=\"";
    append_utf8(html, nb::str(attribute_value(path)), false);  // escaped already
    html += "\"><span class=\"badge ";
    append_utf8(html, section_tone, false);  // a tone's name, which needs no escaping
    html += "\">";
    append_escaped(html, result_text(result));
    html += "</span> <span class=\"name\">";
    append_escaped(html, nb::getattr(data, "name"));
    html += "</span> <span class=\"kind\">" + std::to_string(lines) +
            (lines == 1 ? " line" : " lines") + "</span></summary>";
    if (PyUnicode_GET_LENGTH(text.ptr()) > 0) {
        html += "<template><pre class=\"log\" style=\"height: " +
                std::to_string(std::min(height, 480LL)) + "px\">";
        append_escaped(html, text);
        html += "</pre></template>";
    } else {
        html += "<p class=\"empty\">No log output.</p>";
    }
    nb::object omitted = logs.attr("get")("omitted");
    if (kelvo::truthy(omitted)) {
        html += "<p class=\"cut\">Log cut here: ";
        append_escaped(html, omitted);
        html += " more bytes are not shown. The whole text is in\n              ";
        append_escaped(html, path);
        html += " from byte ";
        append_escaped(html, nb::getattr(data.attr("get_logfile")(), "attrs")["begin"]);
        html += ".</p>";
    }
    html += "</details>";
    nb::object page_text = nb::steal(
        PyUnicode_DecodeUTF8(html.data(), static_cast<Py_ssize_t>(html.size()), kSurrogates));
    if (!page_text.is_valid()) throw nb::python_error();
    return globals("markupsafe").attr("Markup")(page_text);
}

// A fresh environment per page: the template is read anew on every call.
// Autoescaping keeps names and log texts of the report from becoming markup.
nb::object page_template() {
    nb::object jinja2 = globals("jinja2");
    nb::object loader = jinja2.attr("PackageLoader")("velmora.kelvo.logview", "templates");
    nb::object environment =
        jinja2.attr("Environment")(nb::arg("loader") = loader, nb::arg("autoescape") = true);
    nb::object filters = environment.attr("filters");
    filters["attribute"] = nb::cpp_function(&attribute_value);
    filters["result_tone"] = nb::cpp_function(&result_tone);
    filters["failure_tone"] = nb::cpp_function(&failure_tone);
    // A result or run time may be none.
    filters["tone"] = nb::cpp_function(&tone, nb::arg("result").none());
    filters["result_text"] = nb::cpp_function(&result_text, nb::arg("result").none());
    filters["duration"] = nb::cpp_function(&duration, nb::arg("value").none());
    filters["total_count"] = nb::cpp_function(&total_count);
    filters["skipped_count"] = nb::cpp_function(&skipped_count);
    filters["version_label"] = nb::cpp_function(&version_label);
    filters["section_html"] = nb::cpp_function(&section_html);
    filters["listing"] = nb::cpp_function(&listing);
    return environment.attr("get_template")(kTemplate);
}

nb::object generate_html(nb::handle context) {
    nb::dict page = page_info(context);
    return page_template().attr("render")(page);
}

}  // namespace

// Module pagewright: binds jinja2, markupsafe, timedelta and the result values that an
// overall result is made of (velmora.results.RESULT_VALUES, each under its
// name), holds `slice_limit`, and defines generate_html(context) and
// get_overall_result(summary).
KELVO_MODULE(pagewright, m) {
    globals.bind(m);
    m.attr("jinja2") = nb::module_::import_("jinja2");
    m.attr("markupsafe") = nb::module_::import_("markupsafe");
    kelvo::bind_globals(m, {"timedelta"});
    bind_result_values(m);
    check_template_tones();
    m.attr("slice_limit") = kSliceLimit;
    m.def("generate_html", &generate_html, nb::arg("context").none(),
          "The log view page of the testsuite `context`, as text.");
    m.def("get_overall_result", &get_overall_result, nb::arg("summary").none(),
          "The worst result that the failure counters of `summary` stand for.");
}
