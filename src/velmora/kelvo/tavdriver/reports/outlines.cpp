// The script and diagnostics reports: the job execution's test scripts as
// nested structs, read from the report tree and built fresh for every
// request, with every value in a form that XML-RPC carries.
#include "kelvo/jobwalk.h"
#include "kelvo/render.h"
#include "kelvo/vocabularies.h"
#include "queries/data.h"
#include "queries/steps.h"

namespace tavdriver {

namespace outlines {

// A stored value whose nesting goes deeper than this is refused: no report
// data nests that deep, so such a value is a cycle or a mistake.
constexpr int kMaxValueDepth = 64;

using kelvo::field;

// ---- Values that XML-RPC carries ------------------------------------------

nb::object wire_form(nb::handle value, int depth = 0);

// A struct of the entries, every key as text; for an object's own fields
// only the public ones (a parent link is no report data). The entries are
// held: their conversions may run Python code that changes where they came from.
nb::dict wire_fields(const kelvo::HeldItems &entries, int depth, bool public_only) {
    nb::dict out;
    for (const auto &[key, item] : entries) {
        nb::object name = wire_key(key);
        if (public_only && nb::cast<std::string>(name).rfind('_', 0) == 0) continue;
        out[name] = wire_form(item, depth + 1);
    }
    return out;
}

// The value as stored, in a form that XML-RPC carries: none, truth values,
// texts, real numbers, bytes and date-times as they are; integers as
// wire_value gives them (beyond 32 bits, their text); lists and tuples as
// arrays; mappings and elements (by their public fields) as structs; anything
// else as its text form.
nb::object wire_form(nb::handle value, int depth) {
    if (depth > kMaxValueDepth)
        throw nb::value_error("a stored value nests more than 64 levels deep");
    PyObject *v = value.ptr();
    if (v == Py_None || PyBool_Check(v) || PyUnicode_CheckExact(v) || PyFloat_CheckExact(v) ||
        PyBytes_CheckExact(v) || value.type().is(globals("datetime")))
        return nb::borrow(value);
    if (PyLong_Check(v)) return wire_value(value);
    if (PyFloat_Check(v)) return checked(PyNumber_Float(v));
    if (PyList_Check(v) || PyTuple_Check(v)) {
        nb::list out;
        for (nb::handle item : kelvo::held_iteration(value)) out.append(wire_form(item, depth + 1));
        return out;
    }
    if (PyDict_Check(v)) return wire_fields(kelvo::held_items(value), depth, false);
    if (PyUnicode_Check(v)) return kelvo::text_form(value);
    // An element's fields are read where they are kept: building its instance
    // dict would cost memory for as long as the element lives.
    kelvo::HeldItems fields;
    if (kelvo::own_fields_in_place(value, fields)) return wire_fields(fields, depth, true);
    if (kelvo::has_field(value, "__dict__")) {
        nb::object instance_dict = field(value, "__dict__");
        if (PyDict_Check(instance_dict.ptr()))
            return wire_fields(kelvo::held_items(instance_dict), depth, true);
    }
    return kelvo::text_form(value);
}

// ---- Reading the tree -------------------------------------------------------

// The result value in upper case ("" when never set).
nb::object upper_result(nb::handle element) {
    return upper_case_result(field(field(element, "result"), "value"));
}

nb::str time_text(nb::handle element, const char *name) {
    return kelvo::text_form(field(element, name));
}

// The part of a path after its last "/".
nb::object base_name(nb::handle path) { return path.attr("rpartition")("/")[2]; }

// The base name without its last extension; a name that only starts with
// dots (".profile") keeps them, as posixpath.splitext cuts it.
nb::object base_name_without_extension(nb::handle path) {
    return kelvo::import_attr("posixpath", "splitext")(base_name(path))[0];
}

bool is_unnamed(nb::handle name) {
    return name.is_none() || (PyUnicode_Check(name.ptr()) && nb::len(name) == 0);
}

// What one report makes of the job: a record per script, per entry (which
// holds its section records under "sections") and per section.
struct OutlineShape {
    nb::dict (*script)(nb::handle script);
    // Names an unnamed script after an entry; a script is unnamed while its
    // record's name is none or empty.
    void (*name_after)(nb::dict &record, nb::handle entry);
    nb::dict (*entry)(nb::handle entry);
    nb::dict (*section)(nb::handle section);
};

// Builds a report's records of the shown entries of every script and their
// sections, as a visitor of the job walk: each script's record holds its
// entries' records under "testcases".
class Outline : public kelvo::JobVisitor {
public:
    explicit Outline(const OutlineShape &shape) : shape_(shape) {}

    void script(nb::handle script) {
        script_ = shape_.script(script);
        entries_ = nb::list();
        script_["testcases"] = entries_;
        scripts_.append(script_);
    }
    void entry(nb::handle entry, const char *) {
        if (is_unnamed(script_["name"])) shape_.name_after(script_, entry);
        nb::dict record = shape_.entry(entry);
        sections_ = record["sections"];
        entries_.append(record);
    }
    void section(nb::handle section) { sections_.append(shape_.section(section)); }

    // The records of the scripts of `batchrun`.
    nb::list scripts_of(nb::handle batchrun) {
        kelvo::walk_job(batchrun, {.lists = kelvo::kShownLists, .sections = true}, *this);
        return scripts_;
    }

private:
    const OutlineShape &shape_;
    nb::list scripts_;
    nb::dict script_;  // the current script's record
    nb::list entries_, sections_;
};

// The fields of one step's record, without its nested steps.
using StepFields = void (*)(nb::dict &record, nb::handle step);

// One record per step of the container, each with the records of its nested
// steps under "steps" after its own fields.
nb::list step_walk(nb::handle container, StepFields fill) {
    struct Records {
        StepFields fill;
        nb::list enter(nb::handle step, nb::list &records) {
            nb::dict record;
            fill(record, step);
            nb::list nested;
            record["steps"] = nested;
            records.append(record);
            return nested;
        }
        nb::object nested(nb::handle step) { return field(step, "trialstages"); }
        void leave(nb::handle) {}
    } records{fill};
    nb::list top;
    walk_steps(field(container, "trialstages"), top, records);
    return top;
}

// ---- Script report ----------------------------------------------------------

// The log file of an element: its init info's when that has one, else its
// own; a null object when it has none.
nb::object chosen_logfile(nb::handle element) {
    if (kelvo::has_field(element, "initinfo")) {
        nb::object info = field(element, "initinfo");
        if (!info.is_none() && kelvo::has_field(info, "logfile") &&
            !field(info, "logfile").is_none())
            return field(info, "logfile");
    }
    if (kelvo::has_field(element, "logfile") && !field(element, "logfile").is_none())
        return field(element, "logfile");
    return nb::object();
}

// "logfile" (its file name), "begin" and "size", when the element has a log file.
void add_logfile_members(nb::dict &record, nb::handle element) {
    nb::object logfile = chosen_logfile(element);
    if (!logfile.is_valid()) return;
    nb::object attrs = field(logfile, "attrs");
    record["logfile"] = wire_form(base_name(field(logfile, "filepath")));
    record["begin"] = wire_form(attrs["begin"]);
    record["size"] = wire_form(attrs["size"]);
}

void outline_step(nb::dict &record, nb::handle step) {
    record["name"] = wire_form(field(step, "name"));
    record["result"] = upper_result(step);
}

nb::dict outline_section(nb::handle child) {
    nb::dict section;
    section["name"] = wire_form(field(child, "name"));
    section["result"] = upper_result(child);
    section["steps"] = step_walk(child, &outline_step);
    add_logfile_members(section, child);
    return section;
}

nb::dict outline_entry(nb::handle entry) {
    nb::dict record;
    record["name"] = wire_form(field(entry, "name"));
    record["result"] = upper_result(entry);
    record["sections"] = nb::list();
    add_logfile_members(record, entry);
    return record;
}

nb::dict outline_script(nb::handle script) {
    nb::dict record;
    record["name"] = wire_form(field(field(field(script, "initinfo"), "script"), "name"));
    return record;
}

// An unnamed script takes the name of its first entry.
void outline_name_after(nb::dict &record, nb::handle entry) {
    record["name"] = base_name_without_extension(field(entry, "path"));
}

const OutlineShape kScriptOutline = {.script = &outline_script,
                                     .name_after = &outline_name_after,
                                     .entry = &outline_entry,
                                     .section = &outline_section};

// ---- Diagnostics report -----------------------------------------------------

void diagnostics_step(nb::dict &record, nb::handle step) {
    record["name"] = wire_form(field(step, "name"));
    record["result"] = upper_result(step);
    record["starttime"] = time_text(step, "starttime");
    record["stoptime"] = time_text(step, "stoptime");
    record["diags"] = wire_form(run_entries(step, "diags"));
}

nb::dict diagnostics_section(nb::handle section) {
    nb::dict record;
    record["name"] = wire_form(field(section, "name"));
    record["result"] = upper_result(section);
    record["diags"] = wire_form(run_entries(section, "diags"));
    record["comments"] = wire_form(run_entries(section, "comments"));
    record["errors"] = wire_form(run_entries(section, "errors"));
    record["steps"] = step_walk(section, &diagnostics_step);
    nb::list pauses;
    for (nb::handle pause : run_entries(section, "pauses")) {
        nb::dict entry;
        entry["condition"] = wire_form(field(pause, "condition"));
        entry["pausefile"] = wire_form(field(pause, "pausefile"));
        pauses.append(entry);
    }
    record["pauses"] = pauses;
    return record;
}

nb::dict diagnostics_entry(nb::handle entry) {
    nb::dict record;
    record["name"] = wire_form(field(entry, "name"));
    record["tag"] = wire_form(field(entry, "tag"));
    record["description"] = field(entry, "description").attr("strip")();
    record["result"] = upper_result(entry);
    record["starttime"] = time_text(entry, "starttime");
    record["stoptime"] = time_text(entry, "stoptime");
    record["sections"] = nb::list();
    if (kelvo::has_field(entry, "sections")) {
        nb::object info = field(entry, "initinfo");
        for (const kelvo::VersionField &version : kelvo::kVersionFields)
            record[version.name] = wire_form(field(info, version.name));
        record["id"] = wire_form(field(field(info, "id"), "attrs")["name"]);
    }
    return record;
}

nb::dict diagnostics_script(nb::handle script) {
    nb::object info = field(script, "initinfo");
    nb::object identity = field(info, "script");
    nb::dict record;
    record["name"] = wire_form(field(identity, "name"));
    record["path"] = wire_form(field(identity, "path"));
    record["version"] = wire_form(field(identity, "version"));
    record["pargs"] = wire_form(field(info, "pargs"));
    record["logfile"] = wire_form(field(field(info, "logfile"), "filepath"));
    return record;
}

// An unnamed script takes the name and path of its first entry with a path.
void diagnostics_name_after(nb::dict &record, nb::handle entry) {
    nb::object path = field(entry, "path");
    if (!kelvo::truthy(path)) return;
    record["name"] = base_name_without_extension(path);
    record["path"] = wire_form(path);
}

const OutlineShape kDiagnosticsOutline = {.script = &diagnostics_script,
                                          .name_after = &diagnostics_name_after,
                                          .entry = &diagnostics_entry,
                                          .section = &diagnostics_section};

nb::dict suite_facts(nb::handle testsuite) {
    nb::object info = field(testsuite, "initinfo");
    nb::dict facts;
    facts["name"] = wire_form(field(info, "name"));
    facts["params"] = wire_form(field(field(info, "params"), "cli"));
    for (const char *name : {"testbed", "release", "image"})
        facts[name] = wire_form(field(info, name));
    return facts;
}

// The row's needs have tested that the current context is the batch run.
nb::object generate_script_report(Request &request) {
    nb::object ctx = request.current();
    nb::dict report;
    report["batchrun"] = Outline(kScriptOutline).scripts_of(ctx);
    return report;
}

nb::object generate_diagnostics_report(Request &request) {
    nb::object ctx = request.current();
    if (!kelvo::has_field(ctx, "batchrun") || field(ctx, "batchrun").is_none()) return nb::none();
    nb::dict report;
    report["suite"] = suite_facts(ctx);
    report["batchrun"] = Outline(kDiagnosticsOutline).scripts_of(field(ctx, "batchrun"));
    return report;
}

}  // namespace outlines

}  // namespace tavdriver
