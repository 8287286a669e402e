// Specimen: the unit under test, written as a "value" child.
#include "kelvo/element.h"

namespace nb = nanobind;

namespace {

// A false value (none, zero, empty text or list) becomes the empty text.
nb::object specimen_value(nb::handle, nb::handle value) {
    return nb::bool_(value) ? nb::borrow(value) : nb::str("");
}

}  // namespace

// Module specimen: the class Specimen (generic shape, constructor taking the
// unit's value).
KELVO_MODULE(specimen, m) {
    kelvo::define_element(m, {.name = "Specimen",
                              .doc = "The unit under test.",
                              .rows = {kelvo::tag_row("specimen"),
                                       {.name = "value", .given = &specimen_value}},
                              .params = {{"value", nb::none()}}});
}
