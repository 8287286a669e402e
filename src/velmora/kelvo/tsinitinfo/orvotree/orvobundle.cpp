// OrvoBundle: one package loaded in the automation tree, its name and version.
#include "kelvo/element.h"

using kelvo::keyword, kelvo::none_value, kelvo::text_field;

// Module orvobundle: the class OrvoBundle (generic shape, set_args checking
// name and version as text).
KELVO_MODULE(orvobundle, m) {
    kelvo::define_element(m, {.name = "OrvoBundle",
                              .doc = "A package of the automation tree: name and version.",
                              .rows = {kelvo::tag_row("package"),
                                       keyword(text_field("name", none_value())),
                                       keyword(text_field("version", none_value()))}});
}
