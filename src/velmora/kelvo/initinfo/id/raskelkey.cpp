// RaskelKey: the identifiers of a test in the test management service, its
// case and its configuration.
#include "kelvo/element.h"

using kelvo::optional;

// Module raskelkey: the class RaskelKey (generic shape, no-argument
// constructor, set_args checking case and config as text).
NB_MODULE(raskelkey, m) {
    nanobind::handle text = kelvo::builtin_kind("str");
    kelvo::define_element(m, "The identifiers of a test in the test management service.",
                          {"RaskelKey",
                           "velmora.kelvo.initinfo.id.raskelkey",
                           "raskel",
                           {{"case", kelvo::none_value()}, {"config", kelvo::none_value()}},
                           kelvo::Takes::nothing,
                           kelvo::table({optional("case", text), optional("config", text)})});
}
