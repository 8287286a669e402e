// TrialStage: the step element, the smallest execution context; steps nest
// without limit, which the generic shape's iterative walk renders.
#include "kelvo/contexts.h"
#include "kelvo/render.h"

namespace nb = nanobind;
using kelvo::kwarg;

namespace {

kelvo::ModuleGlobals globals;

// A refused kind still names the step.
nb::object step_kind(nb::handle self, nb::handle kind) {
    return kelvo::valid_kind(self, kind, "step");
}

// A name names the step and describes it.
void name_step(nb::handle self, const char *name, nb::handle value, nb::handle) {
    kelvo::set_field(self, name, value);
    kelvo::set_field(self, "description", value);
}

// The file of a cross reference also goes into `extra` as "line".
nb::object given_file(nb::handle xref) { return kwarg(xref, "file"); }

// The cross reference (the engine's copy of the sub-struct) is checked
// against the element that takes it and, when it gives a file, the `extra`
// that takes the line; the change uses both.
nb::object check_xref(nb::handle self, const char *name, nb::handle value, nb::handle) {
    nb::object target = kelvo::field(self, name);
    kelvo::check_hand_on(target, value, name);
    nb::object extra = given_file(value).is_valid()
                           ? kelvo::target_field(self, "extra", kelvo::Holds::dict)
                           : nb::none();
    return nb::make_tuple(target, extra);
}

void apply_xref(nb::handle, const char *, nb::handle xref, nb::handle checked) {
    kelvo::hand_on(PyTuple_GET_ITEM(checked.ptr(), 0), xref);
    if (nb::handle extra = PyTuple_GET_ITEM(checked.ptr(), 1); !extra.is_none())
        extra[kelvo::interned("line")] = given_file(xref);
}

// The step's fields and request keys; the fields in their order are the
// step's XML children.
std::vector<kelvo::Member> rows() {
    nb::object text = nb::borrow(kelvo::builtin_kind("str"));
    nb::object mapping = nb::borrow(kelvo::builtin_kind("dict"));
    return {
        {.name = "name",
         .given = &kelvo::as_given,
         .arg = {.kinds = text, .apply = &name_step},
         .asked_after = "id"},
        {.name = "tag", .given = &step_kind},
        {.name = "id", .make = kelvo::always(kelvo::interned("step1")), .arg = kelvo::copied(text)},
        {.name = "index", .make = kelvo::always(kelvo::interned("0")), .arg = kelvo::copied(text)},
        // The field is the step's name; the key goes into `extra`.
        {.name = "description",
         .make = kelvo::empty_text(),
         .arg = kelvo::description_in_extra(text),
         .asked_after = "extra"},
        {.name = "continue_",
         .make = kelvo::always(nb::bool_(false)),
         .arg = kelvo::copied(kelvo::builtin_kind("bool"))},
        {.name = "starttime", .make = kelvo::now(globals)},
        {.name = "xref",
         .make = kelvo::new_element(globals, "XRef"),
         .arg = {.kinds = kelvo::xref_kinds(),
                 .check = &check_xref,
                 .apply = &apply_xref,
                 .nested = true},
         .asked_after = ""},
        {.name = "logfile",
         .make = kelvo::new_element(globals, "LogFile"),
         .arg = kelvo::sub_struct(mapping)},
        {.name = "runinfo",
         .make = kelvo::new_element(globals, "RunInfo"),
         .arg = kelvo::sub_struct(mapping)},
        {.name = "result",
         .make = kelvo::new_element(globals, "Result"),
         .arg = kelvo::sub_struct(mapping)},
        {.name = "stoptime", .make = kelvo::now(globals)},
        {.name = "runtime", .make = kelvo::none_value()},
        {.name = "extra", .make = kelvo::empty_mapping(), .arg = kelvo::copied(mapping)},
        {.name = "trialstages", .make = kelvo::empty_list()},
    };
}

}  // namespace

// Module trialstage: binds get_time, KelvoNode, ParamChecker, RunInfo,
// Result, LogFile and XRef, and defines the class TrialStage (constructor,
// set_args, add_trialstage, get_trialstage; the generic shape).
KELVO_MODULE(trialstage, m) {
    globals.bind(m);
    kelvo::bind_context_imports(m);

    kelvo::define_element(m,
                          {.name = "TrialStage",
                           .doc = "A step of a run; steps nest without limit.",
                           .rows = rows(),
                           .params = {{"tag", nb::borrow(kelvo::interned("step"))}},
                           .setter = kelvo::Setter::plain,
                           .bases = nb::make_tuple(m.attr("KelvoNode"))},
                          [](kelvo::ClassBuilder &step) {
                              step.attr("valid_section_tags", kelvo::texts({"step"}));
                              kelvo::with_generic_renderer(kelvo::with_trialstages(step, globals));
                          });
}
