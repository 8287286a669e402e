// RaskelKey: the identifiers of a test in the test management service, its
// case and its configuration.
#include "kelvo/element.h"

using kelvo::none_value;

// Module raskelkey: the class RaskelKey (generic shape, no-argument
// constructor, set_args checking case and config as text).
KELVO_MODULE(raskelkey, m) {
    kelvo::define_element(m, {.name = "RaskelKey",
                              .doc = "The identifiers of a test in the test management service.",
                              .rows = {kelvo::tag_row("raskel"),
                                       kelvo::text_field("case", none_value()),
                                       kelvo::text_field("config", none_value())}});
}
