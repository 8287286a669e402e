// Replica: an instance of the dynamic simulated-device variant (image,
// options, timeout).
#include "kelvo/element.h"

using kelvo::empty_field;

namespace {
kelvo::ModuleGlobals globals;
}  // namespace

// Module replica: the class Replica (generic shape, no-argument constructor;
// each element owns a new Image of module infra).
NB_MODULE(replica, m) {
    globals.bind(m);
    kelvo::bind_globals(m, {"Image"});
    kelvo::Member image = {.name = "image", .make = kelvo::new_element(globals, "Image")};
    kelvo::define_element(m, {.name = "Replica",
                              .doc = "An instance of the dynamic simulated-device variant.",
                              .rows = {kelvo::tag_row("replica"), image, empty_field("options"),
                                       empty_field("timeout")}});
}
