// Abort: the abort entry of a context's run information (condition, abort
// file and the time of the entry).
#include "kelvo/element.h"

using kelvo::copied_field, kelvo::empty_text, kelvo::keyword;

namespace {

kelvo::ModuleGlobals globals;

// The entry's keys are stored as given, unchecked.
const nanobind::handle unchecked;

}  // namespace

// Module abort: the class Abort (generic shape, stamped at construction; its
// set_args stores any value, and the first fill starts the entry, which
// restamps its time to the second); binds get_time.
KELVO_MODULE(abort, m) {
    kelvo::bind_globals(m, globals, {"get_time"});
    kelvo::define_element(m, {.name = "Abort",
                              .doc = "The abort entry of a context's run information.",
                              .rows = {kelvo::tag_row("abort"),
                                       {.name = "starttime", .make = kelvo::now(globals)},
                                       keyword(copied_field("condition", empty_text(), unchecked)),
                                       keyword(copied_field("abortfile", empty_text(), unchecked))},
                              .setter = kelvo::Setter::starts});
}
