// Interface: an interface of the unit under test, written as a "value" child.
#include "kelvo/element.h"

namespace nb = nanobind;

namespace {

// Only none becomes the empty text; false, zero and empty text are kept.
nb::object interface_value(nb::handle, nb::handle itf_name) {
    return itf_name.is_none() ? nb::str("") : nb::borrow(itf_name);
}

}  // namespace

// Module interface: the class Interface (generic shape, constructor taking
// the interface name).
KELVO_MODULE(interface, m) {
    kelvo::define_element(m, {.name = "Interface",
                              .doc = "An interface of the unit under test.",
                              .rows = {kelvo::tag_row("interface"),
                                       {.name = "value", .given = &interface_value}},
                              .params = {{"itf_name", nb::none()}}});
}
