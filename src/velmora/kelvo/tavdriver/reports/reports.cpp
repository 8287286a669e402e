// The details and summary XML reports: generate_xml_reports writes both files
// into the logs directory; the details text, its element tree and the summary
// text are also offered on their own.
#include "requests/operations.h"

#include "kelvo/xmlwriter.h"

#include <string>

namespace tavdriver {

namespace reports {

nb::object root_of(nb::handle self) { return nb::getattr(self, "_kelvo"); }

nb::object generate_resultsdetails_dom(nb::handle self, nb::handle) {
    return root_of(self).attr("generate_dom")();
}

// Written straight from the report elements: no element tree in between.
nb::str generate_resultsdetails(nb::handle self, nb::handle) {
    return kelvo::report_text(root_of(self));
}

// `value` when it is set and not empty, else the empty text.
nb::object or_empty(nb::handle value) {
    return kelvo::truthy(value) ? nb::borrow(value) : nb::object(nb::str(""));
}

nb::object sub_element(nb::handle parent, const char *tag, nb::handle text) {
    nb::object child = globals("ET").attr("SubElement")(parent, tag);
    nb::setattr(child, "text", text);
    return child;
}

// The summary document jobSummary: the job's name, image, counters, times
// and environment in one level, each part appended by the element it
// belongs to.
nb::object summary_tree(nb::handle self) {
    nb::object suite = nb::getattr(root_of(self), "testsuite");
    nb::object initinfo = nb::getattr(suite, "initinfo");
    nb::dict attributes;
    attributes["archiveFilename"] = or_empty(nb::getattr(suite, "archivefile"));
    attributes["orvoTreePath"] = or_empty(nb::getattr(nb::getattr(initinfo, "orvo"), "path"));
    nb::object summary = globals("ET").attr("Element")("jobSummary", attributes);
    sub_element(summary, "jobName", nb::getattr(initinfo, "name"));
    sub_element(summary, "image", nb::getattr(initinfo, "image"));
    nb::getattr(suite, "summary").attr("generate_resultsonly_dom")(summary);
    for (const char *name : {"starttime", "stoptime", "runtime"})
        suite.attr("generate_simple_elt_dom")(summary, name);
    for (const char *name : {"testbed", "release", "submitter", "user"})
        initinfo.attr("generate_simple_elt_dom")(summary, name);
    sub_element(summary, "debugProfile", nb::str("0"));
    nb::object hosts = nb::getattr(initinfo, "hosts");
    if (nb::len(hosts) < 1)
        sub_element(summary, "host", nb::none());
    else
        hosts.attr("generate_dom")(summary);
    return summary;
}

nb::str generate_resultssummary(nb::handle self) {
    std::string text = kelvo::tree_utf8(summary_tree(self));
    return nb::borrow<nb::str>(
        checked(PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), nullptr)));
}

// The details report goes to its file as it is written, through a bounded
// buffer: however large the job, the text is never held whole in memory.
nb::object details_writer(nb::handle self) {
    return nb::cpp_function(
        [root = root_of(self)](nb::handle file) { kelvo::write_report(root, file); });
}

nb::object summary_writer(nb::handle self) {
    return nb::cpp_function([text = kelvo::tree_utf8(summary_tree(self))](nb::handle file) {
        file.attr("write")(nb::bytes(text.data(), text.size()));
    });
}

nb::object generate_xml_reports(Request &request) {
    nb::handle self = request.driver();
    nb::object logsdir = nb::getattr(self, "_logsdir");
    write_logs_file(logsdir, "ResultsDetails.xml", details_writer(self));
    write_logs_file(logsdir, "ResultsSummary.xml", summary_writer(self));
    return nb::none();
}

}  // namespace reports

}  // namespace tavdriver
