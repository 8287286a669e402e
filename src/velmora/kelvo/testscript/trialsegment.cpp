// TrialSegment: the section element (setup, cleanup, named and common
// sections) with its checkpoints, harness handlers, shared parts and steps.
#include "kelvo/contexts.h"
#include "kelvo/vocabularies.h"

namespace nb = nanobind;

namespace {

kelvo::ModuleGlobals globals;

// The keys of add_sharedpart, made at module load: the keys that name the
// part and refer to it, checked as the init information declares them for a
// test; the name must be given.
const kelvo::Members *sharedpart_keys;

// Any other kind makes a named section: the kind "section", named by it.
nb::object section_kind(nb::handle self, nb::handle kind) {
    return kelvo::valid_kind(self, kind, "section");
}

// Only a named section takes a name; the other kinds are named by their kind.
void rename_named_section(nb::handle self, const char *name, nb::handle value, nb::handle) {
    if (nb::getattr(self, "tag").equal(nb::str("section"))) kelvo::set_field(self, name, value);
}

// The checkpoint is made from the sub-struct when it is checked, and goes
// into the list that the check found.
nb::object make_checkpoint(nb::handle self, const char *name, nb::handle value, nb::handle) {
    kelvo::require_mapping(value, name);
    nb::object checkpoints = kelvo::target_field(self, "checkpoints", kelvo::Holds::list);
    return nb::make_tuple(checkpoints, kelvo::call_named(globals("Checkpoint"), value));
}

void append_checkpoint(nb::handle, const char *, nb::handle, nb::handle checked) {
    nb::handle checkpoints = PyTuple_GET_ITEM(checked.ptr(), 0);
    checkpoints.attr("append")(nb::handle(PyTuple_GET_ITEM(checked.ptr(), 1)));
}

// The section's fields and request keys. The keys "tavhandlers", "pause" and
// "sharedparts" are type-checked and otherwise ignored: the fields of those
// names are lists and none, which take no request data. The description
// (kept in `extra`) shows through the property of that name.
std::vector<kelvo::Member> rows() {
    nb::object text = nb::borrow(kelvo::builtin_kind("str"));
    nb::object mapping = nb::borrow(kelvo::builtin_kind("dict"));
    return {
        {.name = "tag", .given = &section_kind},
        {.name = "name",
         .given = &kelvo::as_given,
         .arg = {.apply = &rename_named_section},
         .shown_after = "starttime"},
        {.name = "starttime", .make = kelvo::now(globals), .shown = true},
        {.name = "xref",
         .make = kelvo::new_element(globals, "XRef"),
         .arg = kelvo::sub_struct(kelvo::xref_kinds()),
         .shown = true},
        {.name = "logfile",
         .make = kelvo::new_element(globals, "LogFile"),
         .arg = kelvo::sub_struct(mapping),
         .shown = true},
        {.name = "runinfo",
         .make = kelvo::new_element(globals, "RunInfo"),
         .arg = kelvo::sub_struct(mapping),
         .shown = true},
        {.name = "checkpoints", .make = kelvo::empty_list(), .shown = true},
        {.name = "checkpoint",
         .arg = {.kinds = mapping, .check = &make_checkpoint, .apply = &append_checkpoint}},
        {.name = "result",
         .make = kelvo::new_element(globals, "Result"),
         .arg = kelvo::sub_struct(mapping),
         .shown = true},
        {.name = "stoptime", .make = kelvo::now(globals), .shown = true},
        {.name = "runtime", .make = kelvo::none_value(), .shown = true},
        {.name = "tavhandlers",
         .make = kelvo::empty_list(),
         .arg = kelvo::type_checked(mapping),
         .shown = true},
        {.name = "pause",
         .make = kelvo::none_value(),
         .arg = kelvo::type_checked(text),
         .shown = true},
        {.name = "sharedparts",
         .make = kelvo::empty_list(),
         .arg = kelvo::type_checked(mapping),
         .shown = true},
        {.name = "trialstages", .make = kelvo::empty_list(), .shown = true},
        {.name = "extra", .make = kelvo::empty_mapping(), .arg = kelvo::copied(mapping)},
        {.name = "description",
         .arg = kelvo::description_in_extra(text),
         .shown_after = "name"},
    };
}

nb::object shared_part_name(nb::handle part) {
    return nb::getattr(nb::getattr(part, "id"), "attrs")["name"];
}

nb::object add_sharedpart(nb::handle self, nb::kwargs fields) {
    kelvo::CallFields call(fields);
    sharedpart_keys->check_keys(call.dict());
    nb::object name = kelvo::kwarg(call.dict(), "name");
    nb::object part = globals.make("SharedPart");
    nb::setattr(part, "name", name);
    nb::getattr(nb::getattr(part, "id"), "attrs")["name"] = name;
    kelvo::hand_on(part, call.handed());
    kelvo::field(self, "sharedparts").attr("append")(part);
    return part;
}

nb::object get_sharedpart(nb::handle self, nb::handle tcid) {
    return kelvo::first_match(kelvo::field(self, "sharedparts"), tcid, &shared_part_name);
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
KELVO_MODULE(trialsegment, m) {
    globals.bind(m);
    kelvo::bind_context_imports(m);
    kelvo::bind_globals(m, {"Checkpoint"});
    nb::module_::import_("velmora.kelvo.handlers");  // the harness handlers it holds
    kelvo::bind_globals(m, {"TrialStage", "SharedPart"});

    nb::list common = kelvo::common_tags(kelvo::kSectionCommonOrder);
    nb::list valid = kelvo::texts({"setup", "cleanup", "section"});
    valid.attr("extend")(common);
    sharedpart_keys = &kelvo::kept_members(
        kelvo::requiring(kelvo::keys_of(kelvo::shared_global("InitInfo"),
                                        {"variance", "name", "xref", "id"}),
                         {"name"}),
        m);
    kelvo::define_element(
        m,
        {.name = "TrialSegment",
         .doc = "A section of a run; its kind is its XML tag.",
         .rows = rows(),
         .params = {{"tag", nb::borrow(kelvo::interned("section"))}},
         .setter = kelvo::Setter::plain,
         .bases = nb::make_tuple(m.attr("KelvoNode"))},
        [&](kelvo::ClassBuilder &section) {
            section.attr("common_section_tags", common)
                .attr("valid_section_tags", valid)
                .method("add_sharedpart", &add_sharedpart, nb::arg("fields"))
                .method("get_sharedpart", &get_sharedpart, nb::arg("tcid").none());
            kelvo::with_trialstages(section, globals)
                .method("is_last_sharedpart_closed", &is_last_sharedpart_closed)
                .method("__repr__", &text_form)
                .attr("path", kelvo::read_only_property("path", &kelvo::xref_file))
                .attr("description", kelvo::extra_entry_property("description"))
                .attr("module", kelvo::extra_entry_property("module"));
        });
}
