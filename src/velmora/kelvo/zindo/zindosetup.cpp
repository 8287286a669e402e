// ZindoSetup: the init information of a simulated-device run, with the device
// image and the simulated-device server's log file.
#include "kelvo/element.h"

using kelvo::empty_text;

namespace {
kelvo::ModuleGlobals globals;
}  // namespace

// Module zindosetup: the class ZindoSetup (generic shape, no-argument
// constructor; each element owns a new Image and LogFile of module infra).
NB_MODULE(zindosetup, m) {
    globals.bind(m);
    for (const char *cls : {"Image", "LogFile"})
        m.attr(cls) = kelvo::import_attr("velmora.kelvo.infra", cls);
    kelvo::define_element(m, "The init information of a simulated-device run.",
                          {"ZindoSetup",
                           "velmora.kelvo.zindo.zindosetup",
                           "initinfo",
                           {{"appid", empty_text()},
                            {"options", empty_text()},
                            {"timeout", empty_text()},
                            {"path", empty_text()},
                            {"host", empty_text()},
                            {"image", kelvo::new_element(globals, "Image")},
                            {"logfile", kelvo::new_element(globals, "LogFile")}},
                           kelvo::Takes::nothing});
}
