// Abort: the abort entry of a context's run information (condition, abort
// file and the time of the entry).
#include "kelvo/element.h"

namespace nb = nanobind;

namespace {

kelvo::ModuleGlobals globals;

// The first fill starts the entry, which restamps its time to the second.
// Nothing is checked: any value is stored.
void set_abort_args(nb::handle self, nb::kwargs kwargs) {
    kelvo::copy_present(self, {"condition", "abortfile"}, kwargs);
    kelvo::start_unless_started(self);
}

}  // namespace

// Module abort: the class Abort (generic shape, stamped at construction,
// unchecked set_args that starts it); binds get_time.
NB_MODULE(abort, m) {
    globals.bind(m);
    m.attr("get_time") = kelvo::import_attr("velmora.utils.utils", "get_time");
    kelvo::ElementClass spec = {"Abort",
                                "velmora.kelvo.runinfo.abort",
                                "abort",
                                {kelvo::stamped("starttime", globals),
                                 {"condition", kelvo::empty_text()},
                                 {"abortfile", kelvo::empty_text()}}};
    kelvo::ClassBuilder builder = kelvo::element_class(spec);
    builder.attr("__doc__", nb::str("The abort entry of a context's run information."))
        .method("set_args", &set_abort_args);
    kelvo::build_element(builder, m, spec);
}
