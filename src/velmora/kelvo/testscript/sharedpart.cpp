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
std::vector<kelvo::Member> rows() {
    nb::object text = nb::borrow(kelvo::builtin_kind("str"));
    nb::object mapping = nb::borrow(kelvo::builtin_kind("dict"));
    nb::object run_info = kelvo::shared_global("RunInfo");
    // A field that holds a new element of the bound class `cls` and hands it
    // the sub-struct of its key, of the kinds `kinds`, which is asked after
    // the key `asked_after`.
    auto holding = [&](const char *name, const char *cls, nb::handle kinds,
                       const char *asked_after) {
        return kelvo::Member{.name = name,
                             .make = kelvo::new_element(globals, cls),
                             .arg = kelvo::sub_struct(kinds),
                             .asked_after = asked_after};
    };
    return kelvo::joined({
        {{.name = "tag", .given = &kelvo::as_given},
         {.name = "starttime", .make = kelvo::now(globals)},
         holding("xref", "XRef", kelvo::xref_kinds(), "description"),
         holding("id", "Id", mapping, "runinfo"),
         {.name = "name", .make = kelvo::empty_text(), .arg = kelvo::copied(text)},
         {.name = "description",
          .make = kelvo::empty_text(),
          .arg = {.kinds = text, .apply = &describe}},
         holding("logfile", "LogFile", mapping, ""),
         {.name = "runinfo",
          .make = kelvo::new_element(globals, "RunInfo"),
          .arg = kelvo::whole_request()}},
        kelvo::every_key_of(run_info, "customentry"),
        {{.name = "result",
          .make = kelvo::new_element(globals, "Result"),
          .arg = kelvo::sub_struct()},
         {.name = "stoptime", .make = kelvo::now(globals)},
         {.name = "runtime", .make = kelvo::none_value()},
         {.name = "trialstages", .make = kelvo::empty_list()},
         {.name = "extra", .make = kelvo::empty_mapping(), .arg = kelvo::copied(mapping)}},
    });
}

// `runtime` is set from the two times once they are.
void start(const kelvo::Members &members, nb::handle self, const kelvo::Given &given) {
    members.start(self, given);
    kelvo::set_runtime(self);
}

nb::str text_form(nb::handle self) {
    nb::object id_name = nb::getattr(nb::getattr(self, "id"), "attrs")["name"];
    return kelvo::keyed_form("SubSection", {{"id", id_name}, {"name", nb::getattr(self, "name")}});
}

}  // namespace

// Module sharedpart: binds get_time, KelvoNode, ParamChecker, Id, RunInfo,
// Result, LogFile, XRef and TrialStage, and defines the class SharedPart
// (valid_parents, constructor, set_args, text form, add_trialstage,
// get_trialstage, path, module).
KELVO_MODULE(sharedpart, m) {
    globals.bind(m);
    kelvo::bind_context_imports(m);
    kelvo::bind_globals(m, {"Id", "TrialStage"});

    kelvo::define_element(
        m,
        {.name = "SharedPart",
         .doc = "A named part of a common section, holding steps.",
         .rows = rows(),
         .params = {{"tag", nb::borrow(kelvo::interned("subSection"))}},
         .setter = kelvo::Setter::plain,
         .construct = &start,
         .bases = nb::make_tuple(m.attr("KelvoNode"))},
        [](kelvo::ClassBuilder &part) {
            part.attr("valid_parents", kelvo::common_tags(kelvo::kSharedPartParentOrder))
                .method("__repr__", &text_form);
            kelvo::with_trialstages(part, globals)
                .attr("path", kelvo::read_only_property("path", &kelvo::xref_file))
                .attr("module", kelvo::extra_entry_property("module"));
        });
}
