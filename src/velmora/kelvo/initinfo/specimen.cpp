// Specimen: the unit under test, written as a "value" child.
#include "kelvo/element.h"

namespace nb = nanobind;

namespace {

// A false value (none, zero, empty text or list) becomes the empty text.
void init_specimen(nb::handle self, nb::handle value) {
    kelvo::set_field(self, "tag", kelvo::interned("specimen"));
    kelvo::set_field(self, "value", nb::bool_(value) ? value : nb::str(""));
}

}  // namespace

// Module specimen: the class Specimen (generic shape, constructor taking the
// unit's value).
KELVO_MODULE(specimen, m) {
    kelvo::with_constructor<&init_specimen>(
        kelvo::ClassBuilder("Specimen", "velmora.kelvo.initinfo.specimen", kelvo::kelvonode_class())
            .attr("__doc__", nb::str("The unit under test."))
            .build(m),
        {{"value", nb::none()}});
}
