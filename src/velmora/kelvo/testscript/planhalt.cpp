// PlanHalt: the abort of a test script, stamped when it is made, with the
// name of the abort file.
#include "kelvo/element.h"

namespace nb = nanobind;

namespace {

// The module: get_time is read from its namespace at each call.
kelvo::ModuleGlobals globals;

}  // namespace

// Module planhalt: the class PlanHalt (generic shape, constructor taking the
// abort file); binds get_time.
KELVO_MODULE(planhalt, m) {
    globals.bind(m);
    m.attr("get_time") = kelvo::shared_global("get_time");
    kelvo::define_element(
        m, {.name = "PlanHalt",
            .doc = "The abort of a test script: its time and abort file.",
            .rows = {kelvo::tag_row("abort"),
                     {.name = "time", .make = kelvo::now(globals)},
                     {.name = "abortfile", .given = &kelvo::as_given}},
            .params = {{"abortfile", nb::borrow(kelvo::interned(""))}}});
}
