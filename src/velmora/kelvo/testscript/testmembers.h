// The member rows of every testcase and subtest (CoreTrialOutcome's): the
// base's module makes and sets its fields by them, the modules of its two
// subclasses order their `children` by them; all three read their handler
// lists from them.
#pragma once

#include "kelvo/contexts.h"
#include "kelvo/vocabularies.h"

#include <cstring>

namespace testmembers {

namespace nb = nanobind;

// The script element of the parent's init information, which "scriptname" names.
inline nb::object parent_script(nb::handle self, const char *, nb::handle, nb::handle) {
    return kelvo::target_field(nb::getattr(self.attr("get_parent")(), "initinfo"), "script");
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

// Starts a testcase or subtest: the constructor of CoreTrialOutcome, as the
// module of `globals` holds it, then the fields of the subclass (`own`), then
// the test id, of the type `choice`.
inline void start_test(const kelvo::ModuleGlobals &globals, const kelvo::Members &own,
                       nb::handle self, nb::handle test_id, const char *choice) {
    kelvo::field(globals("CoreTrialOutcome"), "__init__")(self);
    own.start(self);
    identify(self, test_id, kelvo::interned(choice));
}

// The init and run information each take the whole set of named values and
// pick their own keys from them. The keys after each are theirs, checked here
// by the kinds they declare: the init information's in the test's own order,
// every key of the run information in its order, the custom entry spelled
// "customEntry" and "pause" (a field of the test's own) asked after it. The
// result element gets the `result` struct.
inline std::vector<kelvo::Member> rows(const kelvo::ModuleGlobals &globals) {
    nb::object text = nb::borrow(kelvo::builtin_kind("str"));
    nb::object mapping = nb::borrow(kelvo::builtin_kind("dict"));
    nb::object init_info = kelvo::shared_global("InitInfo");
    nb::object run_info = kelvo::shared_global("RunInfo");
    return kelvo::joined({
        {{.name = "starttime", .make = kelvo::now(globals), .shown = true},
         {.name = "initinfo",
          .make = kelvo::new_element(globals, "InitInfo"),
          .arg = kelvo::whole_request(),
          .shown = true}},
        kelvo::keys_of(init_info, {"description"}),
        kelvo::keys_of(init_info, kelvo::kVersionCheckOrder),
        kelvo::keys_of(init_info, {"platform", "interface", "logfile", "name", "pargs",
                                   "specimen", "xref", "id"}),
        {{.name = "runinfo",
          .make = kelvo::new_element(globals, "RunInfo"),
          .arg = kelvo::whole_request(),
          .shown = true}},
        kelvo::every_key_of(run_info, "customEntry", "pause"),
        {{.name = "setup", .make = kelvo::none_value(), .shown = true},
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
         // The field is the test's; the key is the run information's.
         {.name = "pause",
          .make = kelvo::none_value(),
          .arg = kelvo::type_checked(kelvo::declared_kinds(run_info, "pause")),
          .asked_after = "customEntry",
          .shown = true},
         {.name = "raskelextra", .make = kelvo::none_value()},
         {.name = "extra", .make = kelvo::empty_mapping(), .arg = kelvo::copied(mapping)}},
    });
}

// The class attribute `_handler_lists`: each handler section whose list is
// among `rows`, its tag to its list, in the order of the handler vocabulary.
inline nb::dict handler_lists(const std::vector<kelvo::Member> &rows) {
    nb::dict lists;
    for (const kelvo::HandlerSection &section : kelvo::kHandlerSections)
        for (const kelvo::Member &row : rows)
            if (std::strcmp(row.name, section.kept_in) == 0) lists[section.tag] = section.kept_in;
    return lists;
}

}  // namespace testmembers
