// ZindoActive: a live simulated-device instance (image, application id,
// options, timeout, device).
#include "kelvo/element.h"

using kelvo::empty_field;

namespace {
kelvo::ModuleGlobals globals;
}  // namespace

// Module zindoactive: the class ZindoActive (generic shape, no-argument
// constructor; each element owns a new Image of module infra).
NB_MODULE(zindoactive, m) {
    globals.bind(m);
    kelvo::bind_globals(m, {"Image"});
    kelvo::Member image = {.name = "image", .make = kelvo::new_element(globals, "Image")};
    kelvo::define_element(m, {.name = "ZindoActive",
                              .doc = "A live simulated-device instance.",
                              .rows = {kelvo::tag_row("zindoactive"), image, empty_field("appid"),
                                       empty_field("options"), empty_field("timeout"),
                                       empty_field("device")}});
}
