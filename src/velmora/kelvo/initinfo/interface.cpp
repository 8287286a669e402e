// Interface: an interface of the unit under test, written as a "value" child.
#include "kelvo/element.h"

namespace nb = nanobind;

namespace {

// Only none becomes the empty text; false, zero and empty text are kept.
void init_interface(nb::handle self, nb::handle itf_name) {
    kelvo::set_field(self, "tag", kelvo::interned("interface"));
    kelvo::set_field(self, "value", itf_name.is_none() ? nb::str("") : itf_name);
}

}  // namespace

// Module interface: the class Interface (generic shape, constructor taking
// the interface name).
KELVO_MODULE(interface, m) {
    kelvo::with_constructor<&init_interface>(
        kelvo::ClassBuilder("Interface", "velmora.kelvo.initinfo.interface",
                            kelvo::kelvonode_class())
            .attr("__doc__", nb::str("An interface of the unit under test."))
            .build(m),
        {{"itf_name", nb::none()}});
}
