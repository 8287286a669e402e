// The driver module: binds the components the requests use and assembles the
// TavDriver class from the request table, in its order.
#include "requests/info_keys.h"
#include "requests/kinds.h"
#include "requests/operations.h"
#include "requests/request_table.h"

#include <stdexcept>
#include <string>

namespace tavdriver {

kelvo::ModuleGlobals globals;

namespace {

// The operation as the class holds it: wrapped by the log wrapper when the
// row asks for it, hiding the values the row keeps secret.
nb::object as_logged(const RequestRow &row, nb::object operation) {
    if (row.logged == Logged::no) return operation;
    nb::object shown = row.shown_keys();
    if (!shown.is_valid()) return globals("log_it")(operation);
    return kelvo::import_attr("velmora.kelvo.toplevel.decorators", "log_it_showing")(operation,
                                                                                     shown);
}

// What the class tells of its public requests: their names, those that the
// journal keeps, their help and how each takes its values, all from the rows.
struct PublicRequests {
    nb::list names;
    nb::list journaled;
    nb::dict help;
    nb::dict takes;
};

// Every operation under its name, in the order of the rows; the public
// requests are listed in `requests`.
void add_requests(kelvo::ClassBuilder &cls, bool with_test_management, PublicRequests &requests) {
    for_each_operation([&](const RequestRow &row, nb::object operation) {
        if (row.test_management && !with_test_management) return;
        cls.attr(row.name, as_logged(row, std::move(operation)));
        if (row.offered != Offered::over_wire) return;
        if (!row.summary)
            throw std::logic_error(std::string("the request has no summary: ") + row.name);
        requests.names.append(row.name);
        if (row.changes_job) requests.journaled.append(row.name);
        requests.help[row.name] = request_help(row);
        requests.takes[row.name] = takes_name(row.takes);
    });
}

// The test-management component is optional: all five requests exist when
// it loads, none when it does not. An ordinary error of the load is dropped;
// an interrupt or exit request is not.
bool bind_test_management(nb::module_ &m) {
    try {
        nb::module_ records = nb::module_::import_("velmora.halvern.raskel");
        for (const char *name : {"GlobalRecord", "ResultRecord", "SummaryRecord"})
            m.attr(name) = records.attr(name);
        nb::module_ utils = nb::module_::import_("velmora.halvern.raskel.utils");
        for (const char *name : {"write_raskel_file", "call_importer"})
            m.attr(name) = utils.attr(name);
        return true;
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return false;
    }
}

void bind_optional(nb::module_ &m, const char *module, const char *name) {
    try {
        m.attr(name) = nb::module_::import_(module);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
}

nb::object mode_class() {
    nb::dict fields;
    fields["Strict"] = 1;
    fields["Lenient"] = 0;
    fields["__module__"] = kModule;
    fields["__qualname__"] = "TavDriver.Mode";
    fields["__doc__"] = "Strictness of the driver towards invalid requests.";
    return kelvo::import_attr("builtins", "type")("Mode", nb::make_tuple(nb::handle(
                                                              (PyObject *)&PyBaseObject_Type)),
                                                  fields);
}

// The directory of the package's sample client programs, ending in a separator.
nb::str script_location() {
    nb::object os = globals("os");
    nb::object package = nb::module_::import_("velmora.kelvo");
    return nb::str(os.attr("path").attr("dirname")(package.attr("__file__")) +
                   os.attr("sep"));
}

void define_driver(nb::module_ &m, bool with_test_management) {
    check_common_sections();
    kelvo::ClassBuilder cls("TavDriver", kModule, nb::handle((PyObject *)&PyBaseObject_Type));
    cls.attr("__doc__", nb::str("The report server's driver: its public operations are the "
                                "XML-RPC requests of the server."))
        .attr("_isserverstarted", nb::bool_(false))
        .attr("_log", nb::none())
        .attr("_logsdir", nb::none())
        .attr("_serverlocation", script_location())
        .attr("Mode", mode_class());
    PublicRequests requests;
    add_requests(cls, with_test_management, requests);
    cls.attr("_requests", nb::frozenset(requests.names))
        .attr("_journaled_requests", nb::frozenset(requests.journaled))
        .attr("_request_help", requests.help)
        .attr("_request_takes", requests.takes)
        .build(m);
}

nb::str pad_number(nb::handle number) { return nb::str(nb::str(number).attr("zfill")(3)); }

int main_program() {
    nb::list arguments = nb::list(kelvo::import_attr("sys", "argv"));
    arguments.attr("pop")(0);
    return run_standalone(arguments);
}

}  // namespace


}  // namespace tavdriver

namespace nb = nanobind;

// Module tavdriver: the standard library and package components that the
// requests use (time_source: the module whose get_time stamps times), ORPHAN_CHECK_INTERVAL, RequestHandler, ClientNode,
// ClientsTree, pad_number, TavDriver (with Mode and, when the test-management
// component loads, its five requests), OrphanFreeSimpleXMLRPCServer, and
// main(), the stand-alone server program.
KELVO_MODULE(tavdriver, m) {
    using namespace tavdriver;
    globals.bind(m);
    for (const char *name : {"os", "sys", "time", "logging", "platform", "argparse", "ipaddress",
                             "pydoc"})
        m.attr(name) = nb::module_::import_(name);
    m.attr("mp") = nb::module_::import_("multiprocessing");
    m.attr("multiprocessing") = m.attr("mp").attr("get_context")("fork");
    kelvo::bind_globals(m, {"datetime", "SimpleXMLRPCRequestHandler", "SimpleXMLRPCServer"});
    m.attr("ET") = nb::module_::import_("xml.etree.ElementTree");
    m.attr("minidom") = nb::module_::import_("xml.dom.minidom");
    m.attr("log") = nb::module_::import_("velmora.log");
    m.attr("time_source") = nb::module_::import_("velmora.utils.utils");
    bind_optional(m, "junit_xml", "junit_xml");

    kelvo::bind_globals(m, {"ResultCounter", "Kelvo", "TestSuite", "TestScript", "BatchRun",
                            "RunInfo", "print_block", "ParamChecker", "TrialOutcome",
                            "ChildTrialOutcome", "TrialSegment", "TrialStage", "Clean",
                            "InfraHandlerSection", "CoreTrialOutcome", "LoggingMode", "SharedPart",
                            "log_it", "TavHandler", "PlanHook", "InvalidOperationError",
                            "UnknownClientError", "UnknownParentClientError", "ServerNotStarted",
                            "TestscriptNotFound", "TestcaseNotFound", "SubTestNotFound",
                            "generate_html"});
    kelvo::param_checker();  // the package's own checker, taken as it loaded

    check_info_keys();

    m.attr("ORPHAN_CHECK_INTERVAL") = 10;
    define_server_classes(m);
    define_client_tree(m);
    m.def("pad_number", &pad_number, nb::arg("number").none(),
          "The number's decimal text, left-padded with zeros to three characters.");
    bool with_test_management = bind_test_management(m);
    define_driver(m, with_test_management);
    define_orphan_free_server(m);
    m.def("_record_key_reads", &record_key_reads, nb::arg("on"),
          "Starts (true) or stops recording which keys of its struct each request reads; "
          "returns what was recorded since the last call, {request: [keys]}.");
    m.def("_request_key_owners", &request_key_owners,
          "The keys of each public request, {request: [(key, owner)]}: the element class "
          "that declares a key's kind, or None where the request declares it.");
    m.def("main", &main_program, "Runs the stand-alone report server; returns its exit status.");
}
