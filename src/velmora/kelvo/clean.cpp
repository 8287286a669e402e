// Clean phase elements: the clean phase of a testsuite (Clean) and its init
// info (CleanInit) with the clean script and its arguments.
#include "kelvo/contexts.h"

namespace nb = nanobind;

namespace {

kelvo::ModuleGlobals globals;

}  // namespace

// Module clean: imports infra, binds KelvoNode, ParamChecker, Script,
// RunInfo, get_time and Result, and defines the classes Clean (constructor) and
// CleanInit (constructor, set_args). Both render by the generic rules.
KELVO_MODULE(clean, m) {
    kelvo::bind_globals(m, globals,
                        {"KelvoNode", "ParamChecker", "Script", "RunInfo", "get_time", "Result"});
    nb::module_::import_("velmora.kelvo.infra");  // the leaf elements load with the phase

    // The phase's fields, tag first, in their order: the order of the XML
    // children, times first.
    kelvo::define_element(
        m, {.name = "Clean",
            .doc = "The clean phase of a testsuite, run before the job execution.",
            .rows = {{.name = "tag", .given = &kelvo::as_given},
                     {.name = "starttime", .make = kelvo::now(globals)},
                     {.name = "stoptime", .make = kelvo::now(globals)},
                     {.name = "runtime", .given = &kelvo::elapsed},
                     {.name = "initinfo", .make = kelvo::new_element(globals, "CleanInit")},
                     {.name = "runinfo", .make = kelvo::new_element(globals, "RunInfo")},
                     {.name = "result", .make = kelvo::new_element(globals, "Result")}},
            .params = {{"tag", nb::borrow(kelvo::interned("clean"))}}});
    // Its constructor ignores keyword arguments.
    kelvo::define_element(m, {.name = "CleanInit",
                              .doc = "Init info of the clean phase: its script and arguments.",
                              .rows = {kelvo::tag_row("initinfo"),
                                       // before the script in the XML
                                       {.name = "pargs",
                                        .make = kelvo::empty_text(),
                                        .arg = kelvo::copied(kelvo::builtin_kind("str")),
                                        .asked_after = "script"},
                                       // a text given to set_args replaces the Script
                                       {.name = "script",
                                        .make = kelvo::new_element(globals, "Script"),
                                        .arg = kelvo::copied(kelvo::builtin_kind("str"))}},
                              .takes = kelvo::Takes::keywords});
}
