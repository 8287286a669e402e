// Replica: an instance of the dynamic simulated-device variant (image,
// options, timeout).
#include "kelvo/element.h"

using kelvo::empty_text;

namespace {
kelvo::ModuleGlobals globals;
}  // namespace

// Module replica: the class Replica (generic shape, no-argument constructor;
// each element owns a new Image of module infra).
NB_MODULE(replica, m) {
    globals.bind(m);
    m.attr("Image") = kelvo::import_attr("velmora.kelvo.infra", "Image");
    kelvo::define_element(m, "An instance of the dynamic simulated-device variant.",
                          {"Replica",
                           "velmora.kelvo.zindo.vantor.replica",
                           "replica",
                           {{"image", kelvo::new_element(globals, "Image")},
                            {"options", empty_text()},
                            {"timeout", empty_text()}},
                           kelvo::Takes::nothing});
}
