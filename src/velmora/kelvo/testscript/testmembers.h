// The member rows of every testcase and subtest (CoreTrialOutcome's): the
// base's module makes and sets its fields by them, the modules of its two
// subclasses order their `children` by them.
#pragma once

#include "kelvo/contexts.h"
#include "kelvo/vocabularies.h"

namespace testmembers {

namespace nb = nanobind;

// The script element of the parent's init information, which "scriptname" names.
inline nb::object parent_script(nb::handle self, const char *, nb::handle, nb::handle) {
    return nb::getattr(nb::getattr(self.attr("get_parent")(), "initinfo"), "script");
}

inline void name_script(nb::handle, const char *, nb::handle value, nb::handle script) {
    nb::setattr(script, "name", value);
}

// Writes the test id into the init information's id: its name, its type
// ("tc" or "subtc") and its value.
inline void identify(nb::handle self, nb::handle test_id, nb::handle choice) {
    nb::object id = kelvo::field(kelvo::field(self, "initinfo"), "id");
    kelvo::field(id, "attrs")[kelvo::interned("name")] = test_id;
    kelvo::set_field(id, "idtypechoice", choice);
    kelvo::set_field(id, "idtypevalue", test_id);
}

// Runs the constructor of CoreTrialOutcome, as the module of `globals` holds it.
inline void construct_test(const kelvo::ModuleGlobals &globals, nb::handle self) {
    kelvo::field(globals("CoreTrialOutcome"), "__init__")(self);
}

// The init and run information each take the whole set of named values and
// pick their own keys from them; the keys between their rows are theirs. The
// result element gets the `result` struct.
inline std::vector<kelvo::Member> rows(const kelvo::ModuleGlobals &globals) {
    nb::object text = nb::borrow(kelvo::builtin_kind("str"));
    nb::object mapping = nb::borrow(kelvo::builtin_kind("dict"));
    return {
        {.name = "starttime", .make = kelvo::now(globals), .shown = true},
        {.name = "initinfo",
         .make = kelvo::new_element(globals, "InitInfo"),
         .arg = kelvo::whole_request(),
         .shown = true},
        {.name = "description", .arg = kelvo::type_checked(text)},
        {.name = "fwversion", .arg = kelvo::type_checked(text)},
        {.name = "hwversion", .arg = kelvo::type_checked(text)},
        {.name = "swversion", .arg = kelvo::type_checked(text)},
        {.name = "tstversion", .arg = kelvo::type_checked(text)},
        {.name = "platform", .arg = kelvo::type_checked(text)},
        {.name = "interface", .arg = kelvo::type_checked(text)},
        {.name = "logfile", .arg = kelvo::type_checked(mapping)},
        {.name = "name", .arg = kelvo::type_checked(text)},
        {.name = "pargs", .arg = kelvo::type_checked(text)},
        {.name = "specimen", .arg = kelvo::type_checked(text)},
        {.name = "xref", .arg = kelvo::type_checked(mapping)},
        {.name = "id", .arg = kelvo::type_checked(mapping)},
        {.name = "runinfo",
         .make = kelvo::new_element(globals, "RunInfo"),
         .arg = kelvo::whole_request(),
         .shown = true},
        {.name = "abort", .arg = kelvo::type_checked(mapping)},
        {.name = "comment", .arg = kelvo::type_checked(text)},
        {.name = "diag", .arg = kelvo::type_checked(text)},
        {.name = "error", .arg = kelvo::type_checked(mapping)},
        {.name = "customEntry", .arg = kelvo::type_checked(mapping)},
        {.name = "unpause",
         .arg = kelvo::type_checked(kelvo::kinds({kelvo::builtin_kind("int"), text}))},
        {.name = "setup", .make = kelvo::none_value(), .shown = true},
        {.name = "test", .make = kelvo::none_value(), .shown = true},
        {.name = "sections", .make = kelvo::empty_list(), .shown = true},
        {.name = "cleanup", .make = kelvo::none_value(), .shown = true},
        {.name = "result",
         .make = kelvo::new_element(globals, "Result"),
         .arg = kelvo::sub_struct(mapping),
         .shown = true},
        {.name = "scriptname",
         .arg = {.kinds = text, .check = &parent_script, .apply = &name_script}},
        {.name = kelvo::handler_section(kelvo::Handler::trialoutcome).kept_in,
         .make = kelvo::empty_list(),
         .shown = true},
        {.name = "stoptime", .make = kelvo::now(globals), .shown = true},
        {.name = "runtime", .make = kelvo::none_value(), .shown = true},
        {.name = "tavhandlers", .make = kelvo::empty_list(), .shown = true},
        // The key is the run information's.
        {.name = "pause",
         .make = kelvo::none_value(),
         .arg = kelvo::type_checked(mapping),
         .asked_after = "customEntry",
         .shown = true},
        {.name = "raskelextra", .make = kelvo::none_value()},
        {.name = "extra", .make = kelvo::empty_mapping(), .arg = kelvo::copied(mapping)},
    };
}

}  // namespace testmembers
