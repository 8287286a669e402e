// RaskelUpload: one posting of a test's results to the test management
// service: its status, its command and the error of a failed import.
#include "kelvo/element.h"

using kelvo::optional;

// Module raskelupload: the class RaskelUpload (generic shape, set_args
// checking status, cmd and error as text).
NB_MODULE(raskelupload, m) {
    nanobind::handle text = kelvo::builtin_kind("str");
    kelvo::define_element(m, "A posting of results to the test management service.",
                          {"RaskelUpload",
                           "velmora.kelvo.raskel.raskelupload",
                           "post",
                           {{"status", kelvo::empty_text()},
                            {"cmd", kelvo::empty_text()},
                            {"error", kelvo::none_value()}},
                           kelvo::Takes::keywords,
                           kelvo::table({optional("status", text), optional("cmd", text),
                                         optional("error", text)})});
}
