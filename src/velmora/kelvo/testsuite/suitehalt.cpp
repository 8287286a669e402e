// SuiteHalt: the abort of a whole testsuite, with the time and signal type
// as the client sends them.
#include "kelvo/element.h"

using kelvo::optional;

// Module suitehalt: the class SuiteHalt (generic shape, no-argument
// constructor, set_args checking time and type as text).
NB_MODULE(suitehalt, m) {
    nanobind::handle text = kelvo::builtin_kind("str");
    kelvo::define_element(m, "The abort of a whole testsuite: its time and type.",
                          {"SuiteHalt",
                           "velmora.kelvo.testsuite.suitehalt",
                           "abort",
                           {{"time", kelvo::empty_text()}, {"type", kelvo::empty_text()}},
                           kelvo::Takes::nothing,
                           kelvo::table({optional("time", text), optional("type", text)})});
}
