// SampleClass: the pattern of an element class (a KelvoNode subclass whose
// constructor sets the tag and calls no base constructor).
#include "kelvo/support.h"

namespace nb = nanobind;

// Module template: the class SampleClass.
KELVO_MODULE(template, m) {
    nb::object base = kelvo::shared_global("KelvoNode");
    kelvo::ClassBuilder("SampleClass", "velmora.kelvo.template", base)
        .method("__init__",
                [](nb::handle self) { kelvo::set_field(self, "tag", kelvo::interned("sometag")); })
        .method("some_method", [](nb::handle) {})
        .build(m);
}
