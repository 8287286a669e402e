// ZindoSetup: the init information of a simulated-device run, with the device
// image and the simulated-device server's log file.
#include "kelvo/element.h"

using kelvo::empty_field, kelvo::new_element;

namespace {
kelvo::ModuleGlobals globals;
}  // namespace

// Module zindosetup: the class ZindoSetup (generic shape, no-argument
// constructor; each element owns a new Image and LogFile of module infra).
KELVO_MODULE(zindosetup, m) {
    kelvo::bind_globals(m, globals, {"Image", "LogFile"});
    kelvo::Member image = {.name = "image", .make = new_element(globals, "Image")};
    kelvo::Member logfile = {.name = "logfile", .make = new_element(globals, "LogFile")};
    kelvo::define_element(m, {.name = "ZindoSetup",
                              .doc = "The init information of a simulated-device run.",
                              .rows = {kelvo::tag_row("initinfo"), empty_field("appid"),
                                       empty_field("options"), empty_field("timeout"),
                                       empty_field("path"), empty_field("host"), image, logfile}});
}
