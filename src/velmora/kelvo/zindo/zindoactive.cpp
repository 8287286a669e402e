// ZindoActive: a live simulated-device instance (image, application id,
// options, timeout, device).
#include "kelvo/element.h"

using kelvo::empty_text;

namespace {
kelvo::ModuleGlobals globals;
}  // namespace

// Module zindoactive: the class ZindoActive (generic shape, no-argument
// constructor; each element owns a new Image of module infra).
NB_MODULE(zindoactive, m) {
    globals.bind(m);
    m.attr("Image") = kelvo::import_attr("velmora.kelvo.infra", "Image");
    kelvo::define_element(m, "A live simulated-device instance.",
                          {"ZindoActive",
                           "velmora.kelvo.zindo.zindoactive",
                           "zindoactive",
                           {{"image", kelvo::new_element(globals, "Image")},
                            {"appid", empty_text()},
                            {"options", empty_text()},
                            {"timeout", empty_text()},
                            {"device", empty_text()}},
                           kelvo::Takes::nothing});
}
