// The driver module: binds the components the requests use and assembles the
// TavDriver class from its declaration table, in declaration order.
#include "tavdriver.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace tavdriver {

// Bound to this module first thing at load, so globals("os"), globals("time") and
// globals("log_it") read names from the module itself; each of them works only once the imports
// further down have bound that name.
kelvo::ModuleGlobals globals;

namespace {

// The __module__ given to every class built here: TavDriver, its Mode, and the server classes.
const char *const kModule = "velmora.kelvo.tavdriver";

// One block of the class surface: names in declaration order, and whether
// log_it wraps them. Properties and the constructor are never wrapped.
struct Block {
    // When true, add_blocks passes each name of the block through Operations::logged before
    // setting it on the class.
    bool logged;
    std::vector<const char *> names;
};

// Names are set on TavDriver in exactly this order. Every name must already be in the Operations
// table, or add_blocks throws and the module load fails. The table is built once, on first call.
const std::vector<Block> &surface() {
    static const std::vector<Block> blocks = {
        {false, {"set_mode", "_port", "__init__"}},
        {true, {"register_client"}},
        {false,
         {"_error_msg", "_is_ancestor", "_is_descendant", "_handle_unexpected_stop", "stop_client",
          "_is_leaf_ctx", "_stop_ctx"}},
        {true, {"start_testsuite", "stop_testsuite", "start_batchrun"}},
        {false, {"_handle_invalid_request", "stop_open_contexts", "_stop_open_contexts"}},
        {true,
         {"stop_batchrun",           "start_testscript",         "stop_testscript",
          "start_testcase",          "stop_testcase",            "start_trialstage",
          "stop_trialstage",         "start_subtest",            "stop_subtest",
          "start_trialsegment",      "start_commonsetup",        "start_commonverify",
          "start_commoncleanup",     "start_commonmodify",       "stop_trialsegment",
          "stop_commonsetup",        "stop_commonmodify",        "stop_commonverify",
          "stop_commoncleanup",      "start_sharedpart",         "stop_sharedpart",
          "start_setuphandler",      "stop_setuphandler",        "start_prerunhandler",
          "stop_prerunhandler",      "start_postrunhandler",     "stop_postrunhandler",
          "start_reporthandler",     "stop_reporthandler",       "start_pretesthandler",
          "stop_pretesthandler",     "start_posttesthandler",    "stop_posttesthandler",
          "start_pretestcasehandler", "stop_pretestcasehandler", "start_posttestcasehandler",
          "stop_posttestcasehandler", "start_trialoutcomehandler", "stop_trialoutcomehandler",
          "add_testscript_tavhandler", "start_tavhandler",       "stop_tavhandler"}},
        {false, {"start_clean", "stop_clean", "_start_infrahandlersection"}},
        {true, {"_stop_infrahandlersection", "set_result", "get_summary"}},
        {false,
         {"get_summary_detail", "_get_section", "get_summary_test", "_summary_information",
          "get_rerun_info"}},
        {true,
         {"set_attribute", "set_runinfo", "set_initinfo", "set_ancestor_initinfo", "set_orvo",
          "add_orvo_packages", "set_summary"}},
        {false, {"print_client_tree"}},
        {true, {"add_checkpoint", "add_customentry", "abort", "abort_testsuite", "pause"}},
        {false,
         {"unpause", "set_sectiontype", "generate_diagnostics_report", "generate_script_report",
          "generate_resultsdetails_dom", "generate_resultsdetails", "generate_resultssummary"}},
        {true,
         {"generate_html_logs", "generate_xml_reports", "generate_xunit", "enable_rerun",
          "disable_rerun", "enable_uniquetid", "disable_uniquetid", "enable_sort", "disable_sort",
          "enable_outofrange", "disable_outofrange", "enable_uniquesuites",
          "disable_uniquesuites", "enable_alignment", "disable_alignment", "enable_traceback",
          "disable_traceback", "disable_count_common_result_summary", "set_max"}},
        {false,
         {"_get_current_context", "_pop_context", "_push_context", "_print_context_stack",
          "get_stack_size", "start_server", "port", "host", "pid"}},
        {true, {"terminate_server", "run_server"}},
        {false, {"test_connection", "log_file_contains"}},
        {true, {"get_tc_result", "get_subtc_result"}},
        {false, {"_find_parent_testscript", "get_testsuite_info", "get_results"}},
    };
    return blocks;
}

// The requests that exist only with the test-management component.
const std::vector<Block> &test_management_surface() {
    // Added after the main surface, and only when bind_test_management succeeded, so these
    // requests are either all present or all absent.
    static const std::vector<Block> blocks = {
        {false, {"set_raskelextra", "set_raskel"}},
        {true, {"generate_raskel_report"}},
        {false, {"generate_raskel_results", "get_raskel_resultrecord"}},
    };
    return blocks;
}

// The process-control operations are the local owner's; they are never
// offered over the wire.
bool is_request(const std::string &name, nb::handle operation) {
    // Names with a leading underscore, including __init__ and the private helpers, are kept out of
    // _requests.
    if (name[0] == '_') return false;
    if (name == "run_server" || name == "start_server" || name == "terminate_server") return false;
    // Anything stored as a builtins.property, which add_property makes, counts as an attribute and
    // not as a request.
    return !nb::isinstance(operation, kelvo::import_attr("builtins", "property"));
}

// Fills the class and the request list together, block by block, so the requests appear in surface
// order.
void add_blocks(kelvo::ClassBuilder &cls, const Operations &ops,
                const std::vector<Block> &blocks, nb::list &requests) {
    for (const Block &block : blocks) {
        for (const char *name : block.names) {
            nb::object operation = ops.find(name);
            // A listed name that no add_*_operations call registered stops the whole load with a
            // logic_error.
            if (!operation.is_valid())
                throw std::logic_error(std::string("TavDriver has no operation ") + name);
            // The wrapped object replaces the raw one both on the class and in the property check
            // that follows.
            if (block.logged) operation = ops.logged(name, operation);
            cls.attr(name, operation);
            if (is_request(name, operation)) requests.append(name);
        }
    }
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
        // KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, so
        // they propagate; any ordinary import failure yields false.
        if (!error.matches(PyExc_Exception)) throw;
        return false;
    }
}

// When the import fails with an ordinary exception, the name stays unbound on the module, so its
// users must test for it.
void bind_optional(nb::module_ &m, const char *module, const char *name) {
    try {
        m.attr(name) = nb::module_::import_(module);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
}

// Built with type("Mode", (object,), fields): Strict and Lenient are plain int class attributes (1
// and 0), not enum members.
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
    // Reads os through the module globals, so os must be bound before define_driver runs, as it is
    // at load.
    nb::object os = globals("os");
    nb::object package = nb::module_::import_("velmora.kelvo");
    // The package directory plus os.sep; for a package file /x/velmora/kelvo/__init__.py this
    // gives "/x/velmora/kelvo/".
    return nb::str(os.attr("path").attr("dirname")(package.attr("__file__")) +
                   os.attr("sep"));
}

// Every add_*_operations call fills the same table before any name is placed, so a block may list
// an operation registered by any of them.
void define_driver(nb::module_ &m, bool with_test_management) {
    Operations ops;
    add_server_operations(ops);
    add_client_operations(ops);
    add_invalid_request_operations(ops);
    add_switch_operations(ops);
    add_context_operations(ops);
    add_handler_operations(ops);
    add_teardown_operations(ops);
    add_result_operations(ops);
    add_raskel_operations(ops);
    add_logview_operations(ops);
    add_data_operations(ops);
    add_jobreport_operations(ops);
    add_info_operations(ops);
    add_report_operations(ops);

    kelvo::ClassBuilder cls("TavDriver", kModule, nb::handle((PyObject *)&PyBaseObject_Type));
    // Class-level defaults, shared by all instances until an instance sets its own value.
    cls.attr("__doc__", nb::str("The report server's driver: its public operations are the "
                                "XML-RPC requests of the server."))
        .attr("_isserverstarted", nb::bool_(false))
        .attr("_log", nb::none())
        .attr("_logsdir", nb::none())
        .attr("_serverlocation", script_location())
        .attr("Mode", mode_class());
    nb::list requests;
    add_blocks(cls, ops, surface(), requests);
    // Decided once at load from bind_test_management's result; reloading the component later does
    // not add these requests.
    if (with_test_management) add_blocks(cls, ops, test_management_surface(), requests);
    // These three are set directly from the table, outside add_blocks, so they are never wrapped
    // by log_it and never appear in _requests.
    cls.attr("_requests", nb::frozenset(requests))
        .attr("_dispatch", ops.find("_dispatch"))
        .attr("_listMethods", ops.find("_listMethods"))
        .attr("_methodHelp", ops.find("_methodHelp"))
        .build(m);
}

// str(number).zfill(3): 7 becomes "007", 42 becomes "042", 1234 stays "1234", and -5 becomes
// "-05", since zfill keeps the sign in front.
nb::str pad_number(nb::handle number) { return nb::str(nb::str(number).attr("zfill")(3)); }

int main_program() {
    // Drops the first element of argv, the program name, and hands the remaining arguments to
    // run_standalone.
    nb::list arguments = nb::list(kelvo::import_attr("sys", "argv"));
    arguments.attr("pop")(0);
    return run_standalone(arguments);
}

}  // namespace

// Without a setter the property is read-only. Either way it lands in the same table as the
// operations, where is_request then excludes it.
void Operations::add_property(const char *name, nb::handle fget, nb::handle fset) {
    nb::object property = kelvo::import_attr("builtins", "property");
    table_[name] = fset.is_valid() ? property(fget, fset) : property(fget);
}

// PyDict_GetItemString returns a borrowed reference and hides lookup errors. borrow takes a
// reference of its own, and a missing name gives an invalid object that callers test with
// is_valid.
nb::object Operations::find(const char *name) const {
    PyObject *found = PyDict_GetItemString(table_.ptr(), name);
    return found ? nb::borrow(found) : nb::object();
}

// A second call for the same name replaces the earlier list of keys.
void Operations::show_in_log(const char *name, std::initializer_list<const char *> keys) {
    nb::list shown;
    for (const char *key : keys) shown.append(nb::str(key));
    shown_[name] = shown;
}

// Names without a show_in_log entry get the plain log_it decorator; the others get log_it_showing
// with their stored key list.
nb::object Operations::logged(const char *name, nb::handle operation) const {
    PyObject *shown = PyDict_GetItemString(shown_.ptr(), name);
    if (!shown) return globals("log_it")(operation);
    return kelvo::import_attr("velmora.kelvo.toplevel.decorators", "log_it_showing")(
        operation, nb::handle(shown));
}

}  // namespace tavdriver

namespace nb = nanobind;

// Module tavdriver: the standard library and package components that the
// requests use, ORPHAN_CHECK_INTERVAL, RequestHandler, ClientNode,
// ClientsTree, pad_number, TavDriver (with Mode and, when the test-management
// component loads, its five requests), OrphanFreeSimpleXMLRPCServer, and
// main(), the stand-alone server program.
NB_MODULE(tavdriver, m) {
    using namespace tavdriver;
    globals.bind(m);
    for (const char *name : {"os", "sys", "time", "logging", "platform", "argparse", "ipaddress",
                             "pydoc"})
        m.attr(name) = nb::module_::import_(name);
    // mp keeps the multiprocessing module itself, while the name multiprocessing is bound to its
    // fork context; get_context("fork") raises on platforms without fork, failing the load.
    m.attr("mp") = nb::module_::import_("multiprocessing");
    m.attr("multiprocessing") = m.attr("mp").attr("get_context")("fork");
    kelvo::bind_imports(m, "datetime", {"datetime"});
    kelvo::bind_imports(m, "xmlrpc.server", {"SimpleXMLRPCRequestHandler", "SimpleXMLRPCServer"});
    m.attr("ET") = nb::module_::import_("xml.etree.ElementTree");
    m.attr("minidom") = nb::module_::import_("xml.dom.minidom");
    bind_optional(m, "junit_xml", "junit_xml");

    // The package components bound below are what the operations reach through the module globals,
    // so they must all be bound before define_driver runs.
    kelvo::bind_imports(m, "velmora.results", {"ResultCounter"});
    m.attr("log") = nb::module_::import_("velmora.log");
    kelvo::bind_imports(m, "velmora.kelvo.toplevel.kelvo_root", {"Kelvo"});
    kelvo::bind_imports(m, "velmora.kelvo.testsuite", {"TestSuite"});
    kelvo::bind_imports(m, "velmora.kelvo.testscript", {"TestScript"});
    kelvo::bind_imports(m, "velmora.kelvo.testsuite.batchrun", {"BatchRun"});
    kelvo::bind_imports(m, "velmora.kelvo.runinfo", {"RunInfo"});
    kelvo::bind_imports(m, "velmora.kelvo.utils", {"print_block"});
    kelvo::bind_imports(m, "velmora.kelvo.utils.paramchecker", {"ParamChecker"});
    kelvo::bind_imports(m, "velmora.kelvo.testscript.trialoutcome", {"TrialOutcome"});
    kelvo::bind_imports(m, "velmora.kelvo.testscript.childtrialoutcome", {"ChildTrialOutcome"});
    kelvo::bind_imports(m, "velmora.kelvo.testscript.trialsegment", {"TrialSegment"});
    kelvo::bind_imports(m, "velmora.kelvo.testscript.trialstage", {"TrialStage"});
    kelvo::bind_imports(m, "velmora.kelvo.clean", {"Clean"});
    kelvo::bind_imports(m, "velmora.kelvo.handlers", {"InfraHandlerSection"});
    kelvo::bind_imports(m, "velmora.kelvo.testscript.coretrialoutcome", {"CoreTrialOutcome"});
    kelvo::bind_imports(m, "velmora.kelvo", {"LoggingMode"});
    kelvo::bind_imports(m, "velmora.kelvo.testscript.sharedpart", {"SharedPart"});
    kelvo::bind_imports(m, "velmora.kelvo.toplevel.decorators", {"log_it"});
    kelvo::bind_imports(m, "velmora.kelvo.handlers", {"TavHandler"});
    kelvo::bind_imports(m, "velmora.kelvo.testscriptinitinfo.planhook", {"PlanHook"});
    kelvo::bind_imports(m, "velmora.kelvo.exceptions.kelvo_faults",
                        {"InvalidOperationError", "UnknownClientError", "UnknownParentClientError",
                         "ServerNotStarted", "TestscriptNotFound", "TestcaseNotFound",
                         "SubTestNotFound"});
    kelvo::bind_imports(m, "velmora.kelvo.logview.pagewright", {"generate_html"});

    m.attr("ORPHAN_CHECK_INTERVAL") = 10;
    define_server_classes(m);
    define_client_tree(m);
    m.def("pad_number", &pad_number, nb::arg("number").none(),
          "The number's decimal text, left-padded with zeros to three characters.");
    // Must run before define_driver, which takes this result to decide whether the test-management
    // surface is added.
    bool with_test_management = bind_test_management(m);
    define_driver(m, with_test_management);
    define_orphan_free_server(m);
    m.def("main", &main_program, "Runs the stand-alone report server; returns its exit status.");
}
