// TrialStage: the step element, the smallest execution context; steps nest
// without limit, which the generic shape's iterative walk renders.
#include "kelvo/contexts.h"
#include "kelvo/render.h"

namespace nb = nanobind;
using kelvo::kwarg;

namespace {

kelvo::ModuleGlobals globals;

nb::handle set_args_table() {
    static nb::handle table = [] {
        nb::handle text = kelvo::builtin_kind("str"), mapping = kelvo::builtin_kind("dict");
        return kelvo::table({
                                kelvo::optional("xref", mapping),
                                kelvo::optional("id", text),
                                kelvo::optional("name", text),
                                kelvo::optional("index", text),
                                kelvo::optional("continue_", kelvo::builtin_kind("bool")),
                                kelvo::optional("logfile", mapping),
                                kelvo::optional("runinfo", mapping),
                                kelvo::optional("result", mapping),
                                kelvo::optional("extra", mapping),
                                kelvo::optional("description", text),
                            })
            .release();
    }();
    return table;
}

// The step's fields after its name and tag, in their order.
const kelvo::FieldRows *step_fields;

const kelvo::FieldRows &make_step_fields() {
    return kelvo::kept_rows({
        kelvo::fixed("id", kelvo::interned("step1")),
        kelvo::fixed("index", kelvo::interned("0")),
        kelvo::fixed("description", nb::str("")),
        kelvo::fixed("continue_", nb::bool_(false)),
        kelvo::stamped("starttime", globals),
        kelvo::made_by("xref", kelvo::new_element(globals, "XRef")),
        kelvo::made_by("logfile", kelvo::new_element(globals, "LogFile")),
        kelvo::made_by("runinfo", kelvo::new_element(globals, "RunInfo")),
        kelvo::made_by("result", kelvo::new_element(globals, "Result")),
        kelvo::stamped("stoptime", globals),
        kelvo::fixed("runtime", nb::none()),
        kelvo::made_by("extra", kelvo::empty_mapping()),
        kelvo::made_by("trialstages", kelvo::empty_list()),
    });
}

// The field order set here is the order of the step's XML children.
void init(nb::handle self, nb::handle tag) {
    kelvo::set_field(self, "name", nb::none());
    bool known = kelvo::is_listed(nb::getattr(self, "valid_section_tags"), tag);
    // A refused kind still names the step.
    kelvo::set_field(self, "tag", known ? nb::borrow(tag) : nb::object(nb::str("step")));
    kelvo::set_field(self, "name", tag);
    kelvo::start_fields(self, *step_fields);
}

// The file of an xref sub-struct that also goes into `extra` as "line".
nb::object given_xref_file(nb::handle fields) {
    nb::object xref = kwarg(fields, "xref");
    return xref.is_valid() ? kwarg(xref, "file") : nb::object();
}

// Everything that can fail, before anything changes and in the order in
// which set_args applies the names, so the first failure is the one reported.
void check_args(nb::handle self, nb::handle fields) {
    kelvo::validate(set_args_table(), fields);
    kelvo::check_sub_structs(self, fields, {"xref"});
    if (given_xref_file(fields).is_valid())
        kelvo::require_mapping(kelvo::field(self, "extra"), "extra");
    kelvo::check_sub_structs(self, fields, {"logfile", "runinfo", "result"});
    if (kwarg(fields, "description").is_valid()) {
        nb::object extra = kwarg(fields, "extra");
        kelvo::require_mapping(extra.is_valid() ? extra : kelvo::field(self, "extra"), "extra");
    }
}

void set_args(nb::handle self, nb::kwargs fields) {
    check_args(self, fields);
    kelvo::copy_present(self, {"id", "index", "continue_"}, fields);
    nb::object name = kwarg(fields, "name");
    if (name.is_valid()) {
        kelvo::set_field(self, "name", name);
        kelvo::set_field(self, "description", name);
    }
    kelvo::hand_on_present(self, fields, "xref");
    if (nb::object file = given_xref_file(fields); file.is_valid())
        kelvo::field(self, "extra")["line"] = file;
    for (const char *sub : {"logfile", "runinfo", "result"})
        kelvo::hand_on_present(self, fields, sub);
    kelvo::copy_present(self, {"extra"}, fields);
    nb::object description = kwarg(fields, "description");
    if (description.is_valid()) kelvo::store_description(kelvo::field(self, "extra"), description);
}

nb::object add_trialstage(nb::handle self, nb::kwargs fields) {
    return kelvo::add_trialstage(self, globals("TrialStage"), fields);
}

}  // namespace

// Module trialstage: binds get_time, KelvoNode, ParamChecker, RunInfo,
// Result, LogFile and XRef, and defines the class TrialStage (constructor,
// set_args, add_trialstage, get_trialstage; the generic shape).
NB_MODULE(trialstage, m) {
    globals.bind(m);
    kelvo::bind_context_imports(m);

    kelvo::ClassBuilder step("TrialStage", "velmora.kelvo.testscript.trialstage",
                             nb::object(m.attr("KelvoNode")));
    step_fields = &make_step_fields();
    step.attr("__doc__", nb::str("A step of a run; steps nest without limit."))
        .attr("valid_section_tags", kelvo::texts({"step"}))
        .method("__init__", &init, nb::arg("tag").none() = "step")
        .method("set_args", &set_args, nb::arg("fields"))
        .method("add_trialstage", &add_trialstage, nb::arg("fields"))
        .method("get_trialstage", &kelvo::get_trialstage, nb::arg("tsid").none());
    kelvo::with_generic_renderer(step).build(m);
}
