// TrialSegment: the section element (setup, cleanup, named and common
// sections) with its checkpoints, harness handlers, shared parts and steps.
#include "kelvo/contexts.h"

namespace nb = nanobind;
using kelvo::kwarg;

namespace {

kelvo::ModuleGlobals globals;

nb::handle set_args_table() {
    static nb::handle table = [] {
        nb::handle text = kelvo::builtin_kind("str"), mapping = kelvo::builtin_kind("dict");
        return kelvo::table({
                                kelvo::optional("xref", mapping),
                                kelvo::optional("logfile", mapping),
                                kelvo::optional("runinfo", mapping),
                                kelvo::optional("checkpoint", mapping),
                                kelvo::optional("result", mapping),
                                kelvo::optional("tavhandlers", mapping),
                                kelvo::optional("pause", text),
                                kelvo::optional("sharedparts", mapping),
                                kelvo::optional("extra", mapping),
                                kelvo::optional("description", text),
                            })
            .release();
    }();
    return table;
}

nb::handle add_sharedpart_table() {
    static nb::handle table = [] {
        nb::handle text = kelvo::builtin_kind("str"), mapping = kelvo::builtin_kind("dict");
        return kelvo::table({
                                kelvo::optional("variance", text),
                                kelvo::required("name", text),
                                kelvo::optional("xref", mapping),
                                kelvo::optional("id", mapping),
                            })
            .release();
    }();
    return table;
}

// The section's fields after its tag and name, in their order.
const kelvo::FieldRows *section_fields;

const kelvo::FieldRows &make_section_fields() {
    return kelvo::kept_rows({
        kelvo::stamped("starttime", globals),
        kelvo::made_by("xref", kelvo::new_element(globals, "XRef")),
        kelvo::made_by("logfile", kelvo::new_element(globals, "LogFile")),
        kelvo::made_by("runinfo", kelvo::new_element(globals, "RunInfo")),
        kelvo::made_by("checkpoints", kelvo::empty_list()),
        kelvo::made_by("result", kelvo::new_element(globals, "Result")),
        kelvo::stamped("stoptime", globals),
        kelvo::fixed("runtime", nb::none()),
        kelvo::made_by("tavhandlers", kelvo::empty_list()),
        kelvo::fixed("pause", nb::none()),
        kelvo::made_by("sharedparts", kelvo::empty_list()),
        kelvo::made_by("trialstages", kelvo::empty_list()),
        kelvo::made_by("extra", kelvo::empty_mapping()),
    });
}

void init(nb::handle self, nb::handle tag) {
    bool known = kelvo::is_listed(nb::getattr(self, "valid_section_tags"), tag);
    // Any other id makes a named section: the kind "section", named by the id.
    kelvo::set_field(self, "tag", known ? nb::borrow(tag) : nb::object(nb::str("section")));
    kelvo::set_field(self, "name", tag);
    kelvo::start_fields(self, *section_fields);
}

// Everything that can fail, before anything changes and in the order in
// which set_args applies the names, so the first failure is the one reported;
// returns the checkpoint to append, or a null object. The names
// "tavhandlers", "pause" and "sharedparts" are type-checked and otherwise
// ignored: the fields of those names are lists and none, which take no
// request data.
nb::object check_args(nb::handle self, nb::handle fields) {
    kelvo::validate(set_args_table(), fields);
    kelvo::check_sub_structs(self, fields, {"xref", "logfile", "runinfo"});
    nb::object checkpoint;
    if (nb::object mapping = kwarg(fields, "checkpoint"); mapping.is_valid()) {
        kelvo::require_mapping(mapping, "checkpoint");
        checkpoint = kelvo::call_named(globals("Checkpoint"), mapping);
    }
    kelvo::check_sub_structs(self, fields, {"result"});
    if (kwarg(fields, "description").is_valid()) {
        nb::object extra = kwarg(fields, "extra");
        kelvo::require_mapping(extra.is_valid() ? extra : kelvo::field(self, "extra"), "extra");
    }
    return checkpoint;
}

void set_args(nb::handle self, nb::kwargs fields) {
    nb::object checkpoint = check_args(self, fields);
    nb::object name = kwarg(fields, "name");
    // Only a named section takes a name; the other kinds are named by their kind.
    if (name.is_valid() && nb::getattr(self, "tag").equal(nb::str("section")))
        kelvo::set_field(self, "name", name);
    for (const char *sub : {"xref", "logfile", "runinfo"})
        kelvo::hand_on_present(self, fields, sub);
    if (checkpoint.is_valid()) kelvo::field(self, "checkpoints").attr("append")(checkpoint);
    kelvo::hand_on_present(self, fields, "result");
    kelvo::copy_present(self, {"extra"}, fields);
    nb::object description = kwarg(fields, "description");
    if (description.is_valid()) kelvo::store_description(kelvo::field(self, "extra"), description);
}

nb::object shared_part_name(nb::handle part) {
    return nb::getattr(nb::getattr(part, "id"), "attrs")["name"];
}

nb::object add_sharedpart(nb::handle self, nb::kwargs fields) {
    kelvo::validate(add_sharedpart_table(), fields);
    nb::object part = globals.make("SharedPart");
    nb::object name = fields["name"];
    nb::setattr(part, "name", name);
    nb::getattr(nb::getattr(part, "id"), "attrs")["name"] = name;
    kelvo::hand_on(part, fields);
    kelvo::field(self, "sharedparts").attr("append")(part);
    return part;
}

nb::object get_sharedpart(nb::handle self, nb::handle tcid) {
    return kelvo::first_match(kelvo::field(self, "sharedparts"), tcid, &shared_part_name);
}

nb::object add_trialstage(nb::handle self, nb::kwargs fields) {
    return kelvo::add_trialstage(self, globals("TrialStage"), fields);
}

bool is_last_sharedpart_closed(nb::handle self) {
    return kelvo::last_is_stopped(kelvo::field(self, "sharedparts"));
}

nb::str text_form(nb::handle self) {
    nb::object name = nb::getattr(self, "name");
    bool unnamed = name.is_none() || name.equal(nb::str(""));
    return kelvo::keyed_form("TrialSegment", {{"tag", nb::getattr(self, "tag")},
                                              {"name", unnamed ? nb::object(nb::str("")) : name}});
}

}  // namespace

// Module trialsegment: imports handlers, binds get_time, RunInfo, KelvoNode,
// ParamChecker, Result, XRef, LogFile, Checkpoint, TrialStage and SharedPart,
// and defines the class TrialSegment (section kinds, child order,
// constructor, set_args, shared-part and step containers, text form, path,
// description, module).
NB_MODULE(trialsegment, m) {
    globals.bind(m);
    kelvo::bind_context_imports(m);
    kelvo::bind_imports(m, "velmora.kelvo.infra", {"Checkpoint"});
    nb::module_::import_("velmora.kelvo.handlers");  // the harness handlers it holds
    kelvo::bind_imports(m, "velmora.kelvo.testscript.trialstage", {"TrialStage"});
    kelvo::bind_imports(m, "velmora.kelvo.testscript.sharedpart", {"SharedPart"});

    nb::list common =
        kelvo::texts({"commonSetup", "commonVerify", "commonCleanup", "commonModify"});
    nb::list valid = kelvo::texts({"setup", "cleanup", "section"});
    valid.attr("extend")(common);
    section_fields = &make_section_fields();
    kelvo::ClassBuilder("TrialSegment", "velmora.kelvo.testscript.trialsegment",
                            nb::object(m.attr("KelvoNode")))
            .attr("__doc__", nb::str("A section of a run; its kind is its XML tag."))
        .attr("common_section_tags", common)
        .attr("valid_section_tags", valid)
        .attr("children", kelvo::texts({"starttime", "name", "description", "xref", "logfile",
                                        "runinfo", "checkpoints", "result", "stoptime", "runtime",
                                        "tavhandlers", "pause", "sharedparts", "trialstages"}))
        .method("__init__", &init, nb::arg("tag").none() = "section")
        .method("set_args", &set_args, nb::arg("fields"))
        .method("add_sharedpart", &add_sharedpart, nb::arg("fields"))
        .method("get_sharedpart", &get_sharedpart, nb::arg("tcid").none())
        .method("add_trialstage", &add_trialstage, nb::arg("fields"))
        .method("get_trialstage", &kelvo::get_trialstage, nb::arg("tsid").none())
        .method("is_last_sharedpart_closed", &is_last_sharedpart_closed)
        .method("__repr__", &text_form)
        .attr("path", kelvo::read_only_property("path", &kelvo::xref_file))
        .attr("description", kelvo::extra_entry_property("description"))
        .attr("module", kelvo::extra_entry_property("module"))
        .build(m);
}
