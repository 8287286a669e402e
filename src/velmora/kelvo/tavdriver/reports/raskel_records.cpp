// Test-management requests: the testsuite's test-management block, custom
// fields of testcases and subtests, and the results file with its upload.
#include "queries/data.h"
#include "queries/steps.h"

#include "kelvo/jobwalk.h"
#include "kelvo/vocabularies.h"

#include <span>

namespace tavdriver {

namespace raskel_records {

const char *const kRecordTime = "%Y-%m-%d %H:%M:%S";
const char *const kSummaryTime = "%b-%d-%y %H:%M:%S";

void drop_client(Request &request) {
    request.take("clienthost");
    request.take("pid");
}

// The nearest testsuite at or above the element; none when the walk meets
// no testsuite or a parent link that cannot be read.
nb::object enclosing_suite(nb::object element) {
    while (!element.is_none() && !is_a(element, "TestSuite")) {
        try {
            element = element.attr("get_parent")();
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_Exception)) throw;
            return nb::none();
        }
    }
    return element;
}

nb::object set_raskel(Request &request) {
    nb::object ctx = request.current();
    nb::object suite = enclosing_suite(ctx);
    if (suite.is_none()) return request.invalid_operation(ctx, " set raskel ");
    drop_client(request);
    kelvo::hand_on(nb::getattr(suite, "raskel"), request.fields());
    return nb::none();
}

nb::object set_raskelextra(Request &request) {
    nb::object ctx = request.current();
    drop_client(request);
    kelvo::call_named(ctx.attr("set_raskelextra"), request.fields());
    return nb::none();
}

// --- Records ----------------------------------------------------------------

nb::object initinfo(nb::handle element) { return nb::getattr(element, "initinfo"); }
nb::object test_name(nb::handle test) {
    return nb::getattr(nb::getattr(initinfo(test), "id"), "attrs")["name"];
}
nb::str written(nb::handle time, const char *format) {
    return nb::str(time.attr("strftime")(format));
}

// A testcase is known by its id, a subtest by its testcase's id and its own;
// either is followed by the variance (the service's configuration) when set.
nb::str record_id(nb::handle test) {
    nb::str id;
    if (is_a(test, "TrialOutcome")) {
        id = nb::str(test_name(test));
    } else if (is_a(test, "ChildTrialOutcome")) {
        id = nb::str(nb::str(test_name(test.attr("get_parent")())) + nb::str(".") +
                     nb::str(test_name(test)));
    } else {
        throw nb::type_error(
            percent_format("a result record is made of a testcase or a subtest, not %s",
                           nb::make_tuple(kelvo::bare_type_name(test)))
                .c_str());
    }
    nb::object variance = nb::getattr(nb::getattr(initinfo(test), "id"), "variance");
    if (kelvo::truthy(variance))
        id = nb::str(id + percent_format("(%s)", nb::make_tuple(variance)));
    return id;
}

// The element's list `name`; an empty tuple when it is missing or none.
nb::object list_of(nb::handle element, const char *name) {
    if (!kelvo::has_field(element, name)) return nb::tuple();
    nb::object items = kelvo::field(element, name);
    return items.is_none() ? nb::tuple() : items;
}

void add_own_diags(nb::list &out, nb::handle element) {
    for (nb::handle text : run_entries(element, "diags")) out.append(text);
}

// The steps below `container`, depth first: each step's diagnostics come
// after those of all its descendants.
void add_step_diags(nb::list &out, nb::handle container) {
    struct Diagnostics {
        nb::list &out;
        int enter(nb::handle, int) { return 0; }
        nb::object nested(nb::handle step) { return list_of(step, "trialstages"); }
        void leave(nb::handle step) { add_own_diags(out, step); }
    } diagnostics{out};
    walk_steps(list_of(container, "trialstages"), 0, diagnostics);
}

// The diagnostics of the element's own sections and their steps, as a visitor
// of the job walk's step over the element alone; those of a testcase's
// subtests belong to the subtests' records.
nb::str diagnostics(nb::handle test) {
    struct Diagnostics : kelvo::JobVisitor {
        nb::list texts;
        nb::object sections_of(nb::handle element) { return list_of(element, "sections"); }
        void section(nb::handle section) {
            add_step_diags(texts, section);
            add_own_diags(texts, section);
        }
    } diagnostics;
    kelvo::walk_entry(test, nullptr, {.sections = true}, diagnostics);
    return nb::str(nb::str("\n").attr("join")(diagnostics.texts));
}

nb::object test_script_of(nb::handle test) {
    nb::object parent = test.attr("get_parent")();
    return is_a(parent, "TestScript") ? parent : parent.attr("get_parent")();
}

nb::object get_raskel_resultrecord(nb::handle, nb::handle test) {
    nb::str id = record_id(test);
    nb::object info = initinfo(test);
    nb::object script = nb::getattr(initinfo(test_script_of(test)), "script");
    nb::object pargs = nb::getattr(info, "pargs");
    nb::dict fields;
    fields["descr"] = nb::getattr(info, "description");
    fields["id"] = id;
    fields["starttime"] = written(nb::getattr(test, "starttime"), kRecordTime);
    fields["stoptime"] = written(nb::getattr(test, "stoptime"), kRecordTime);
    fields["logfile"] = nb::getattr(nb::getattr(info, "logfile"), "filepath");
    fields["name"] = nb::getattr(info, "name");
    fields["pargs"] = kelvo::truthy(pargs) ? pargs : nb::str("");
    fields["result"] = upper_case_result(nb::getattr(kelvo::field(test, "result"), "value"));
    fields["script"] = nb::getattr(script, "path");
    fields["script_version"] = nb::getattr(script, "version");
    for (const kelvo::VersionField &version : kelvo::kVersionFields)
        fields[version.name] = nb::getattr(info, version.name);
    fields["diag"] = diagnostics(test);
    nb::object custom = nb::getattr(test, "raskelextra");
    if (kelvo::truthy(custom)) fields.update(custom);
    return kelvo::call_named(globals("ResultRecord"), fields);
}

// The global record: the suite's name, its test-management attributes (a
// later one replaces an earlier one of the same name), and "custom_attr_c"
// with the archive file unless an attribute gave one.
nb::object global_record(nb::handle suite) {
    nb::dict fields;
    fields["test_suite"] = nb::getattr(initinfo(suite), "name");
    for (nb::handle attribute : nb::getattr(nb::getattr(suite, "raskel"), "attributes"))
        fields[nb::getattr(attribute, "attrs")["name"]] = nb::getattr(attribute, "value");
    nb::object given = kelvo::kwarg(fields, "custom_attr_c");
    if (given.is_valid() && !PyDict_Check(given.ptr()))
        throw nb::type_error(percent_format("the test-management attribute 'custom_attr_c' holds "
                                            "%r, where the global record needs a mapping",
                                            nb::make_tuple(given))
                                 .c_str());
    nb::dict custom = given.is_valid() ? nb::borrow<nb::dict>(given.attr("copy")()) : nb::dict();
    custom.attr("setdefault")("archive_file", nb::getattr(suite, "archivefile"));
    fields["custom_attr_c"] = custom;
    return kelvo::call_named(globals("GlobalRecord"), fields);
}

// The sum of counters of the suite's summary. A counter holds a number, or
// the text of one that set_summary stored; anything else cannot be counted.
template <size_t N>
nb::object counted(nb::handle summary, const kelvo::Counter (&counters)[N]) {
    nb::object sum = nb::int_(0);
    for (kelvo::Counter counter : counters) {
        const char *name = kelvo::counter_name(counter);
        nb::object value = nb::getattr(summary, name);
        try {
            sum = sum + nb::int_(value);
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
            throw nb::value_error(percent_format("the testsuite's %s counter holds %r, which "
                                                 "cannot be counted",
                                                 nb::make_tuple(name, value))
                                      .c_str());
        }
    }
    return sum;
}

// The counters that count the suite's scripts, in the order they are summed.
constexpr kelvo::Counter kScriptCounters[] = {
    kelvo::Counter::passed,  kelvo::Counter::passx,  kelvo::Counter::aborted,
    kelvo::Counter::errored, kelvo::Counter::skipped, kelvo::Counter::failed,
    kelvo::Counter::blocked};

nb::object summary_record(nb::handle suite) {
    nb::object info = initinfo(suite), summary = nb::getattr(suite, "summary");
    nb::object num_scripts = counted(summary, kScriptCounters);
    nb::dict fields;
    fields["orvo_user"] = nb::getattr(info, "submitter");
    fields["orvo_version"] = nb::getattr(nb::getattr(info, "orvo"), "version");
    fields["cli_arguments"] = nb::getattr(nb::getattr(info, "params"), "cli");
    fields["test_bed"] = nb::getattr(info, "testbed");
    fields["suite_file_name"] = nb::getattr(info, "jobid");
    fields["submitter"] = nb::getattr(info, "submitter");
    fields["test_host"] = globals("platform").attr("node")();
    fields["arch_file"] = nb::getattr(suite, "archivefile");
    fields["start_time"] = written(nb::getattr(suite, "starttime"), kSummaryTime);
    fields["num_scripts"] = num_scripts;
    fields["num_successes"] = counted(summary, kelvo::kSuccessCounters);
    const std::pair<const char *, kelvo::Counter> single[] = {
        {"num_failures", kelvo::Counter::failed},
        {"num_aborted", kelvo::Counter::aborted},
        {"num_never_ran", kelvo::Counter::blocked},
        {"num_crashes", kelvo::Counter::errored}};
    for (auto [field, counter] : single)
        fields[field] = nb::getattr(summary, kelvo::counter_name(counter));
    fields["num_pauses"] = 0;
    fields["num_reloads"] = 0;
    fields["num_skipped"] = nb::getattr(summary, kelvo::counter_name(kelvo::Counter::skipped));
    fields["end_time"] = written(nb::getattr(suite, "stoptime"), kSummaryTime);
    return kelvo::call_named(globals("SummaryRecord"), fields);
}

nb::object suite_of(nb::handle self) {
    return nb::getattr(nb::getattr(self, "_kelvo"), "testsuite");
}

// Every record of the job: the global record, a result record per subtest
// and testcase (a testcase's subtests before the testcase itself), and the
// summary record.
nb::tuple generate_raskel_results(nb::handle self) {
    nb::object suite = suite_of(self);
    nb::object global = global_record(suite);
    // The result records, as a visitor of the job walk over the testcases
    // and their subtests.
    struct ResultRecords : kelvo::JobVisitor {
        nb::handle self;
        nb::list results;
        void add(nb::handle test) { results.append(self.attr("get_raskel_resultrecord")(test)); }
        void subtest(nb::handle subtest) { add(subtest); }
        void entry_done(nb::handle testcase) { add(testcase); }
    } records;
    records.self = self;
    kelvo::walk_job(nb::getattr(suite, "batchrun"),
                    {.lists = kelvo::kTestcaseLists, .subtests = true}, records);
    return nb::make_tuple(global, records.results, summary_record(suite));
}

// --- The report request -------------------------------------------------------

// The importer's values that follow the user, by their keys in the row, in
// the importer's order. Any other key of the struct goes to the importer as
// an extra named value.
const char *const kImporterValues[] = {"norix_commands_file", "folder", "config_id",
                                       "importer_options"};

const Computed kNoPost = {.words = "false", .value = [](Request &) -> nb::object {
                              return nb::bool_(false);
                          }};

// The testsuite's configured DNS name; nil when it has none to read.
const Computed kConfiguredDns = {
    .words = "the testsuite's configured DNS name",
    .value = [](Request &request) -> nb::object {
        try {
            return nb::getattr(nb::getattr(suite_of(request.driver()), "raskel"), "dnsname");
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_Exception)) throw;
            return nb::none();
        }
    },
    .when_empty = true};

const Computed kSubmitter = {.words = "the testsuite's submitter",
                             .value = [](Request &request) -> nb::object {
                                 return nb::getattr(initinfo(suite_of(request.driver())),
                                                    "submitter");
                             },
                             .when_empty = true};

// Hands the results file to the importer: true when it took the file, false
// on any error of it (the file stays written).
nb::object upload(Request &request, nb::handle prefix) {
    nb::handle self = request.driver();
    log_at(self, "info", "Uploading results to RASKEL. Might take some time...");
    nb::list values;
    values.append(
        percent_format("%s/%s.results", nb::make_tuple(nb::getattr(self, "_logsdir"), prefix)));
    values.append(request.take_or_default("dns"));
    values.append(request.take_or_default("raskel_user"));
    for (const char *key : kImporterValues) values.append(request.take(key));
    try {
        checked(
            PyObject_Call(globals("call_importer").ptr(), nb::tuple(values).ptr(), request.fields().ptr()));
        return nb::bool_(true);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return nb::bool_(false);
    }
}

nb::object generate_raskel_report(Request &request) {
    nb::handle self = request.driver();
    drop_client(request);
    request.typed("filename");
    nb::object prefix = request.take("filename");
    nb::tuple records = nb::borrow<nb::tuple>(self.attr("generate_raskel_results")());
    globals("write_raskel_file")(nb::getattr(self, "_logsdir"), prefix, records[0], records[1],
                                 records[2]);
    if (!kelvo::truthy(request.take_or_default("post"))) return nb::none();
    return upload(request, prefix);
}

}  // namespace raskel_records

}  // namespace tavdriver
