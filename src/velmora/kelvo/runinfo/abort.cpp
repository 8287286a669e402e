// Abort: the abort entry of a context's run information (condition, abort
// file and the time of the entry).
#include "kelvo/element.h"

using kelvo::copied_field, kelvo::empty_text, kelvo::keyword;

namespace {

kelvo::ModuleGlobals globals;

}  // namespace

// Module abort: the class Abort (generic shape, stamped at construction; its
// set_args stores any value, and the first fill starts the entry, which
// restamps its time to the second); binds get_time.
KELVO_MODULE(abort, m) {
    kelvo::bind_globals(m, globals, {"get_time"});
    // The entry's keys are declared in its args_table and stored as given,
    // whatever their kind; the abort request narrows them to text.
    nanobind::handle any = kelvo::any_kind();
    kelvo::define_element(m, {.name = "Abort",
                              .doc = "The abort entry of a context's run information.",
                              .rows = {kelvo::tag_row("abort"),
                                       {.name = "starttime", .make = kelvo::now(globals)},
                                       keyword(copied_field("condition", empty_text(), any)),
                                       keyword(copied_field("abortfile", empty_text(), any))},
                              .setter = kelvo::Setter::starts});
}
