// ZindoActive: a live simulated-device instance (image, application id,
// options, timeout, device).
#include "instance.h"

namespace {
kelvo::ModuleGlobals globals;
}  // namespace

// Module zindoactive: the class ZindoActive (generic shape, no-argument
// constructor; each element owns a new Image of module infra).
KELVO_MODULE(zindoactive, m) {
    zindo::define_instance(m, globals, "ZindoActive", "A live simulated-device instance.",
                           "zindoactive", {"appid", "options", "timeout", "device"});
}
