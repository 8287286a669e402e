// PlanHalt: the abort of a test script, stamped when it is made, with the
// name of the abort file.
#include "kelvo/element.h"

namespace nb = nanobind;

namespace {

// The module: get_time is read from its namespace at each call.
kelvo::ModuleGlobals globals;

void init_planhalt(nb::handle self, nb::handle abortfile) {
    kelvo::set_field(self, "tag", kelvo::interned("abort"));
    kelvo::set_field(self, "time", globals.now());
    kelvo::set_field(self, "abortfile", abortfile);
}

}  // namespace

// Module planhalt: the class PlanHalt (generic shape, constructor taking the
// abort file); binds get_time.
KELVO_MODULE(planhalt, m) {
    globals.bind(m);
    m.attr("get_time") = kelvo::shared_global("get_time");
    kelvo::with_constructor<&init_planhalt>(
        kelvo::ClassBuilder("PlanHalt", "velmora.kelvo.testscript.planhalt",
                            kelvo::kelvonode_class())
            .attr("__doc__", nb::str("The abort of a test script: its time and abort file."))
            .build(m),
        {{"abortfile", nb::borrow(kelvo::interned(""))}});
}
