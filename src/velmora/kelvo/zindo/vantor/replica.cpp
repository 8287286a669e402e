// Replica: an instance of the dynamic simulated-device variant (image,
// options, timeout).
#include "../instance.h"

namespace {
kelvo::ModuleGlobals globals;
}  // namespace

// Module replica: the class Replica (generic shape, no-argument constructor;
// each element owns a new Image of module infra).
KELVO_MODULE(replica, m) {
    zindo::define_instance(m, globals, "Replica",
                           "An instance of the dynamic simulated-device variant.", "replica",
                           {"options", "timeout"});
}
