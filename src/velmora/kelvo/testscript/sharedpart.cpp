// SharedPart: a named part of a common section of a test script, holding
// steps; rendered as "subSection".
#include "kelvo/contexts.h"

namespace nb = nanobind;
using kelvo::kwarg;

namespace {

kelvo::ModuleGlobals globals;

nb::handle set_args_table() {
    static nb::handle table = [] {
        nb::handle text = kelvo::builtin_kind("str"), mapping = kelvo::builtin_kind("dict");
        nb::list index = kelvo::kinds({kelvo::builtin_kind("int"), text});
        return kelvo::table({
                                kelvo::optional("logfile", mapping),
                                kelvo::optional("name", text),
                                kelvo::optional("description", text),
                                kelvo::optional("xref", mapping),
                                kelvo::optional("id", mapping),
                                kelvo::optional("abort", mapping),
                                kelvo::optional("comment", text),
                                kelvo::optional("diag", text),
                                kelvo::optional("error", mapping),
                                kelvo::optional("customentry", mapping),
                                kelvo::optional("pause", mapping),
                                kelvo::optional("unpause", index),
                                kelvo::optional("extra", mapping),
                            })
            .release();
    }();
    return table;
}

// The part's fields after its tag, in their order; `runtime` is set from the
// two times once they are.
const kelvo::FieldRows *part_fields;

const kelvo::FieldRows &make_part_fields() {
    return kelvo::kept_rows({
        kelvo::stamped("starttime", globals),
        kelvo::made_by("xref", kelvo::new_element(globals, "XRef")),
        kelvo::made_by("id", kelvo::new_element(globals, "Id")),
        kelvo::fixed("name", nb::str("")),
        kelvo::fixed("description", nb::str("")),
        kelvo::made_by("logfile", kelvo::new_element(globals, "LogFile")),
        kelvo::made_by("runinfo", kelvo::new_element(globals, "RunInfo")),
        kelvo::made_by("result", kelvo::new_element(globals, "Result")),
        kelvo::stamped("stoptime", globals),
        kelvo::fixed("runtime", nb::none()),
        kelvo::made_by("trialstages", kelvo::empty_list()),
        kelvo::made_by("extra", kelvo::empty_mapping()),
    });
}

// The field order set here is the order of the part's XML children.
void init(nb::handle self, nb::handle tag) {
    kelvo::set_field(self, "tag", tag);
    kelvo::start_fields(self, *part_fields);
    kelvo::set_runtime(self);
}

// Everything that can fail, before anything changes and in the order in
// which set_args applies the names, so the first failure is the one reported.
// The run information takes the whole set of named values and picks its own
// keys from them.
void check_args(nb::handle self, nb::kwargs fields) {
    kelvo::validate(set_args_table(), fields);
    kelvo::check_sub_structs(self, fields, {"logfile", "xref"});
    kelvo::check_hand_on(kelvo::field(self, "runinfo"), fields, "runinfo");
    kelvo::check_sub_structs(self, fields, {"id", "result"});
}

void set_args(nb::handle self, nb::kwargs fields) {
    check_args(self, fields);
    kelvo::hand_on_present(self, fields, "logfile");
    kelvo::copy_present(self, {"name"}, fields);
    if (nb::object description = kwarg(fields, "description"); description.is_valid())
        nb::setattr(self, "description",
                    description.is_none() ? nb::object(nb::str("")) : description);
    kelvo::hand_on_present(self, fields, "xref");
    kelvo::hand_on(kelvo::field(self, "runinfo"), fields);
    kelvo::hand_on_present(self, fields, "id");
    // The result element gets the `result` struct, not the whole set.
    kelvo::hand_on_present(self, fields, "result");
    kelvo::copy_present(self, {"extra"}, fields);
}

nb::str text_form(nb::handle self) {
    nb::object id_name = nb::getattr(nb::getattr(self, "id"), "attrs")["name"];
    return kelvo::keyed_form("SubSection", {{"id", id_name}, {"name", nb::getattr(self, "name")}});
}

nb::object add_trialstage(nb::handle self, nb::kwargs fields) {
    return kelvo::add_trialstage(self, globals("TrialStage"), fields);
}

}  // namespace

// Module sharedpart: binds get_time, KelvoNode, ParamChecker, Id, RunInfo,
// Result, LogFile, XRef and TrialStage, and defines the class SharedPart
// (valid_parents, constructor, set_args, text form, add_trialstage,
// get_trialstage, path, module).
NB_MODULE(sharedpart, m) {
    globals.bind(m);
    kelvo::bind_context_imports(m);
    kelvo::bind_imports(m, "velmora.kelvo.initinfo.id", {"Id"});
    kelvo::bind_imports(m, "velmora.kelvo.testscript.trialstage", {"TrialStage"});

    part_fields = &make_part_fields();
    kelvo::ClassBuilder("SharedPart", "velmora.kelvo.testscript.sharedpart",
                            nb::object(m.attr("KelvoNode")))
            .attr("__doc__", nb::str("A named part of a common section, holding steps."))
        .attr("valid_parents",
              kelvo::texts({"commonSetup", "commonModify", "commonVerify", "commonCleanup"}))
        .method("__init__", &init, nb::arg("tag").none() = "subSection")
        .method("set_args", &set_args, nb::arg("fields"))
        .method("__repr__", &text_form)
        .method("add_trialstage", &add_trialstage, nb::arg("fields"))
        .method("get_trialstage", &kelvo::get_trialstage, nb::arg("tsid").none())
        .attr("path", kelvo::read_only_property("path", &kelvo::xref_file))
        .attr("module", kelvo::extra_entry_property("module"))
        .build(m);
}
