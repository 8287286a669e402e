// SharedPart: a named part of a common section of a test script, holding
// steps; rendered as "subSection".
#include "kelvo/contexts.h"
#include "kelvo/vocabularies.h"

namespace nb = nanobind;

namespace {

kelvo::ModuleGlobals globals;

// A none description is stored as "".
void describe(nb::handle self, const char *name, nb::handle value, nb::handle) {
    kelvo::set_field(self, name, value.is_none() ? nb::object(nb::str("")) : nb::borrow(value));
}

// The part's fields and request keys; the fields in their order are the
// part's XML children. The run information takes the whole set of named
// values and picks its own keys from them: those after it are its own,
// checked here by the kinds it declares. The result element gets the
// `result` struct, not the whole set.
const kelvo::Members *members;

const kelvo::Members &make_members() {
    nb::object text = nb::borrow(kelvo::builtin_kind("str"));
    nb::object mapping = nb::borrow(kelvo::builtin_kind("dict"));
    nb::object run_info = kelvo::shared_global("RunInfo");
    // A field that holds a new element of the bound class `cls` and hands it
    // the sub-struct of its key, which is asked after the key `asked_after`.
    auto holding = [&](const char *name, const char *cls, const char *asked_after) {
        return kelvo::Member{.name = name,
                             .make = kelvo::new_element(globals, cls),
                             .arg = kelvo::sub_struct(mapping),
                             .asked_after = asked_after};
    };
    return kelvo::kept_members(kelvo::joined({
        {{.name = "tag", .given = &kelvo::as_given},
         {.name = "starttime", .make = kelvo::now(globals)},
         holding("xref", "XRef", "description"),
         holding("id", "Id", "runinfo"),
         {.name = "name", .make = kelvo::empty_text(), .arg = kelvo::copied(text)},
         {.name = "description",
          .make = kelvo::empty_text(),
          .arg = {.kinds = text, .apply = &describe}},
         holding("logfile", "LogFile", ""),
         {.name = "runinfo",
          .make = kelvo::new_element(globals, "RunInfo"),
          .arg = kelvo::whole_request()}},
        kelvo::keys_of(run_info, {"abort", "comment", "diag", "error", "customentry", "pause",
                                  "unpause"}),
        {{.name = "result",
          .make = kelvo::new_element(globals, "Result"),
          .arg = kelvo::sub_struct()},
         {.name = "stoptime", .make = kelvo::now(globals)},
         {.name = "runtime", .make = kelvo::none_value()},
         {.name = "trialstages", .make = kelvo::empty_list()},
         {.name = "extra", .make = kelvo::empty_mapping(), .arg = kelvo::copied(mapping)}},
    }));
}

// `runtime` is set from the two times once they are.
void init(nb::handle self, nb::handle tag) {
    members->start(self, tag);
    kelvo::set_runtime(self);
}

void set_args(nb::handle self, nb::kwargs fields) { members->set_args(self, fields); }

nb::str text_form(nb::handle self) {
    nb::object id_name = nb::getattr(nb::getattr(self, "id"), "attrs")["name"];
    return kelvo::keyed_form("SubSection", {{"id", id_name}, {"name", nb::getattr(self, "name")}});
}

}  // namespace

// Module sharedpart: binds get_time, KelvoNode, ParamChecker, Id, RunInfo,
// Result, LogFile, XRef and TrialStage, and defines the class SharedPart
// (valid_parents, constructor, set_args, text form, add_trialstage,
// get_trialstage, path, module).
NB_MODULE(sharedpart, m) {
    globals.bind(m);
    kelvo::bind_context_imports(m);
    kelvo::bind_globals(m, {"Id", "TrialStage"});

    members = &make_members();
    kelvo::ClassBuilder part("SharedPart", "velmora.kelvo.testscript.sharedpart",
                             nb::object(m.attr("KelvoNode")));
    part.attr("__doc__", nb::str("A named part of a common section, holding steps."))
        .attr("valid_parents",
              kelvo::common_tags({kelvo::Common::setup, kelvo::Common::modify,
                                  kelvo::Common::verify, kelvo::Common::cleanup}))
        .method("set_args", &set_args, nb::arg("fields"))
        .method("__repr__", &text_form);
    kelvo::with_trialstages(part, globals)
        .attr("path", kelvo::read_only_property("path", &kelvo::xref_file))
        .attr("module", kelvo::extra_entry_property("module"));
    kelvo::with_constructor<&init>(part.build(m),
                                   {{"tag", nb::borrow(kelvo::interned("subSection"))}});
}
