// RaskelUpload: one posting of a test's results to the test management
// service: its status, its command and the error of a failed import.
#include "kelvo/element.h"

using kelvo::keyword, kelvo::text_field;

// Module raskelupload: the class RaskelUpload (generic shape, set_args
// checking status, cmd and error as text).
KELVO_MODULE(raskelupload, m) {
    kelvo::define_element(m, {.name = "RaskelUpload",
                              .doc = "A posting of results to the test management service.",
                              .rows = {kelvo::tag_row("post"), keyword(text_field("status")),
                                       keyword(text_field("cmd")),
                                       keyword(text_field("error", kelvo::none_value()))}});
}
