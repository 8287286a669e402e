// Whole-job queries: summary records of common sections, testcases and
// subtests with their sections and nested steps, the rerun information built
// from them, and the map of testcase and subtest results of every test script.
#include "queries/data.h"
#include "queries/steps.h"

#include "kelvo/held.h"
#include "kelvo/jobwalk.h"
#include "kelvo/vocabularies.h"

#include <cstring>
#include <initializer_list>

namespace tavdriver {

namespace records {

using kelvo::field;

nb::object result_value(nb::handle element) {
    return wire_value(field(field(element, "result"), "value"));
}

// What `read()` returns, or a null object when it raises an error of one of
// `kinds`; any other error passes out.
template <typename Read>
nb::object attempt(Read read, std::initializer_list<PyObject *> kinds = {PyExc_Exception}) {
    try {
        return read();
    } catch (nb::python_error &error) {
        for (PyObject *kind : kinds)
            if (error.matches(kind)) return nb::object();
        throw;
    }
}

// --- Steps and sections ----------------------------------------------------

nb::dict step_record(nb::handle step, nb::handle nested) {
    nb::dict record;
    record["index"] = wire_value(field(step, "index"));
    record["name"] = wire_value(field(step, "name"));
    record["result"] = result_value(step);
    record["steps"] = nested;
    return record;
}

// The step records of `steps` with their nested steps, in list order at
// every level.
nb::list step_records(nb::handle steps) {
    struct Records {
        nb::list enter(nb::handle step, nb::list &records) {
            nb::list nested;
            records.append(step_record(step, nested));
            return nested;
        }
        nb::object nested(nb::handle step) { return field(step, "trialstages"); }
        void leave(nb::handle) {}
    } records;
    nb::list top;
    walk_steps(steps, top, records);
    return top;
}

// The members in a new list, sorted by start time; the sort is stable, so
// members of equal start times keep their order.
nb::list by_start_time(nb::handle members) {
    static nb::handle key = kelvo::import_attr("operator", "attrgetter")("starttime").release();
    nb::list sorted = nb::list(members);
    if (nb::len(sorted) > 1) sorted.attr("sort")(nb::arg("key") = key);
    return sorted;
}

// The records of the sections that the job walk walks of an element (a
// testcase's or subtest's sections, a common section's shared parts), ordered
// by start time.
nb::list section_records(nb::handle element) {
    nb::list records;
    for (nb::handle member : kelvo::held_iteration(by_start_time(kelvo::sections_of(element)))) {
        nb::dict record;
        record["name"] = wire_value(field(member, "name"));
        record["result"] = result_value(member);
        record["steps"] = step_records(field(member, "trialstages"));
        records.append(record);
    }
    return records;
}

// --- Summary records -------------------------------------------------------

// The entry `key` of the element's `extra` mapping, or a null object when
// that read fails in any way. A plain dict is read without raising.
nb::object extra_entry(nb::handle element, const char *key) {
    nb::object extra = attempt([&] { return field(element, "extra"); });
    if (!extra.is_valid()) return extra;
    if (PyDict_CheckExact(extra.ptr())) {
        PyObject *entry = PyDict_GetItemString(extra.ptr(), key);
        return entry ? nb::borrow(entry) : nb::object();
    }
    return attempt([&] { return nb::object(extra[key]); });
}

// The element's description: from its extra data, else its init info, else its own.
nb::object description_of(nb::handle element) {
    nb::object description = extra_entry(element, "description");
    if (!description.is_valid())
        description = attempt([&] { return field(field(element, "initinfo"), "description"); });
    return description.is_valid() ? description : field(element, "description");
}

// The source path: the element's own cross reference, else its init info's.
nb::object path_of(nb::handle element) {
    if (kelvo::has_field(element, "xref")) return kelvo::xref_file(element);
    return kelvo::xref_file(field(element, "initinfo"));
}

// The summary record of a common section, testcase or subtest.
nb::dict summary_record(nb::handle element) {
    nb::object name = field(element, "name");
    if (!kelvo::truthy(name)) name = field(element, "tag");
    nb::object uid = attempt(
        [&] { return nb::object(field(field(field(element, "initinfo"), "id"), "attrs")["name"]); },
        {PyExc_AttributeError, PyExc_KeyError});
    nb::object description = description_of(element);
    nb::object path = path_of(element);
    nb::object module = extra_entry(element, "module");
    nb::object result = result_value(element);
    nb::dict record;
    record["uid"] = wire_value(uid.is_valid() ? uid : name);
    record["name"] = wire_value(name);
    record["description"] = wire_value(description);
    record["path"] = wire_value(path);
    record["module"] = module.is_valid() ? wire_value(module) : nb::str("");
    record["result"] = result;
    record["sections"] = section_records(element);
    return record;
}

// --- The test scripts of the job -------------------------------------------

nb::object job_batchrun(nb::handle self) {
    return field(field(field(self, "_kelvo"), "testsuite"), "batchrun");
}

nb::object task_id(nb::handle script) { return field(field(script, "initinfo"), "taskid"); }

// The reply key of a script's entry beside "order"; a null object for a task
// id that would replace the order list, whose entry is then left out.
nb::object entry_key(nb::handle self, nb::handle taskid) {
    nb::object key = wire_key(taskid);
    if (!key.equal(nb::str("order"))) return key;
    log_at(self, "warning",
           "A test script has the task id 'order', which names the order list of the reply: "
           "its entry is left out");
    return nb::object();
}

// The reply of a whole-job query, as a visitor of the job walk over every
// list of each script: "order", the task ids of the scripts in the order of
// the job, and each script's entry under its task id (a task id listed twice
// shows the later script). A new `Entry` gathers each script's entry from
// its common sections and testcases (`add`) and, where its `kSubtests` says
// so, their subtests (`subtests_of`, `add_subtest`), and makes it (`made`).
template <typename Entry>
class EntriesByTask : public kelvo::JobVisitor {
public:
    explicit EntriesByTask(nb::handle self) : self_(self) { reply_["order"] = order_; }

    void script(nb::handle script) {
        taskid_ = task_id(script);
        order_.append(wire_value(taskid_));
        entry_ = Entry();
    }
    void entry(nb::handle element, const char *list) { entry_.add(element, list); }
    nb::object subtests_of(nb::handle element) {
        if constexpr (Entry::kSubtests) return entry_.subtests_of(element);
        return nb::list();  // never walked: the plan walks no subtests
    }
    void subtest(nb::handle subtest) {
        if constexpr (Entry::kSubtests) entry_.add_subtest(subtest);
    }
    void script_done(nb::handle) {
        nb::object made = entry_.made();
        nb::object key = entry_key(self_, taskid_);
        if (key.is_valid()) reply_[key] = made;
    }

    nb::dict reply() {
        kelvo::walk_job(job_batchrun(self_),
                        {.lists = kelvo::kScriptLists, .subtests = Entry::kSubtests}, *this);
        return reply_;
    }

private:
    nb::handle self_;
    nb::dict reply_;
    nb::list order_;
    nb::object taskid_;  // the current script's
    Entry entry_;
};

// The summary records of a script's common sections and testcases, each
// testcase followed by the records of its subtests, named after the
// testcase. A failure in a testcase's subtests only ends them: the records
// made stay.
struct ScriptRecords {
    static constexpr bool kSubtests = true;
    nb::list records;
    nb::object prefix;  // the testcase's name while its subtests are recorded

    void add(nb::handle element, const char *) { records.append(summary_record(element)); }
    // The element's subtests when they and its name, a text, can be read
    // (a common section has none); else none.
    nb::object subtests_of(nb::handle element) {
        prefix = nb::object();
        try {
            nb::object subtests = kelvo::held_iteration(field(element, "subtests"));
            nb::object name = field(field(element, "initinfo"), "name");
            if (PyUnicode_Check(name.ptr())) {
                prefix = name;
                return subtests;
            }
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_Exception)) throw;
        }
        return nb::list();
    }
    void add_subtest(nb::handle subtest) {
        if (!prefix.is_valid()) return;
        try {
            nb::dict record = summary_record(subtest);
            record["name"] = prefix + nb::str(".") + record["name"];
            records.append(record);
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_Exception)) throw;
            prefix = nb::object();
        }
    }
    nb::object made() const { return records; }
};

// --- Rerun information -----------------------------------------------------

// The common sections a rerun entry names apart from the other records.
constexpr const char *kSetup = kelvo::common_tag(kelvo::Common::setup);
constexpr const char *kCleanup = kelvo::common_tag(kelvo::Common::cleanup);

struct RerunSource;
nb::object rerun_entry(const RerunSource &source);

// What the rerun entry of one test script is made from, which names no subtest.
struct RerunSource {
    static constexpr bool kSubtests = false;
    nb::object setup, cleanup;  // the last common setup and cleanup records, if any
    nb::list cases;             // records of common verify and modify sections and testcases

    void add(nb::handle element, const char *list) {
        nb::dict record = summary_record(element);
        if (std::strcmp(list, kSetup) == 0)
            setup = record;
        else if (std::strcmp(list, kCleanup) == 0)
            cleanup = record;
        else
            cases.append(record);
    }
    nb::object made() const { return rerun_entry(*this); }
};

nb::dict named_result(nb::handle name, nb::handle record) {
    nb::dict entry;
    entry["name"] = name;
    entry["result"] = upper_case_result(record["result"]);
    return entry;
}

// The script's source path is the first non-empty path of its records.
void take_path(nb::dict entry, nb::handle record) {
    nb::object path = entry["testscript"];
    if (path.is_none() || path.equal(nb::str(""))) entry["testscript"] = record["path"];
}

// The rerun entry of one test script: results in upper case.
nb::object rerun_entry(const RerunSource &source) {
    nb::dict entry;
    entry[kSetup] = nb::dict();
    entry["testcases"] = nb::list();
    entry[kCleanup] = nb::dict();
    entry["testscript"] = nb::none();
    if (source.setup.is_valid()) {
        entry[kSetup] = named_result(nb::str("common_setup"), source.setup);
        take_path(entry, source.setup);
    }
    if (source.cleanup.is_valid()) {
        entry[kCleanup] = named_result(nb::str("common_cleanup"), source.cleanup);
        take_path(entry, source.cleanup);
    }
    nb::list cases = entry["testcases"];
    for (nb::handle record : kelvo::held_iteration(source.cases)) {
        cases.append(named_result(record["name"], record));
        take_path(entry, record);
    }
    return entry;
}

// --- Results map -----------------------------------------------------------

// A testcase's or subtest's id, which must be text to form a key.
nb::str text_id(nb::handle element) {
    nb::object id = field(field(field(element, "initinfo"), "id"), "idtypevalue");
    if (!PyUnicode_Check(id.ptr()))
        throw nb::type_error(
            nb::cast<std::string>(
                percent_format("the %s id %r is not text, so it cannot key the results map",
                               nb::make_tuple(field(element, "tag"), id)))
                .c_str());
    return nb::borrow<nb::str>(id);
}

// Per test script, the result of each testcase by its id, after those of its
// subtests by the testcase id, "." and the subtest id: a visitor of the job
// walk over the testcases and their subtests.
class ResultsMap : public kelvo::JobVisitor {
public:
    void script(nb::handle script) {
        results_ = nb::dict();
        reply_[wire_key(task_id(script))] = results_;
    }
    void entry(nb::handle testcase, const char *) {
        tcid_ = text_id(testcase);
        value_ = result_value(testcase);
    }
    void subtest(nb::handle subtest) {
        results_[tcid_ + nb::str(".") + text_id(subtest)] = result_value(subtest);
    }
    void entry_done(nb::handle) { results_[tcid_] = value_; }

    nb::dict reply(nb::handle self) {
        kelvo::walk_job(job_batchrun(self), {.lists = kelvo::kTestcaseLists, .subtests = true},
                        *this);
        return reply_;
    }

private:
    nb::dict reply_, results_;
    nb::str tcid_;  // the current testcase's id and result
    nb::object value_;
};

nb::dict get_results(nb::handle self) { return ResultsMap().reply(self); }

nb::list get_section(nb::handle, nb::handle obj) { return section_records(obj); }

nb::dict summary_information(nb::handle, nb::handle obj) { return summary_record(obj); }

nb::dict get_summary_test(nb::handle self) { return EntriesByTask<ScriptRecords>(self).reply(); }

nb::dict get_rerun_info(nb::handle self) { return EntriesByTask<RerunSource>(self).reply(); }

}  // namespace records

}  // namespace tavdriver
