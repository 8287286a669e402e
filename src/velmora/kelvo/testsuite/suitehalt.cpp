// SuiteHalt: the abort of a whole testsuite, with the time and signal type
// as the client sends them.
#include "kelvo/element.h"

// Module suitehalt: the class SuiteHalt (generic shape, no-argument
// constructor, set_args checking time and type as text).
KELVO_MODULE(suitehalt, m) {
    kelvo::define_element(m, {.name = "SuiteHalt",
                              .doc = "The abort of a whole testsuite: its time and type.",
                              .rows = {kelvo::tag_row("abort"), kelvo::text_field("time"),
                                       kelvo::text_field("type")}});
}
