// Ceiling: the limits of a job, the maximum numbers of errors and of forked
// jobs (-1: no limit).
#include "kelvo/element.h"

using kelvo::int_value, kelvo::keyword, kelvo::text_field;

// Module ceiling: the class Ceiling (generic shape, set_args checking both
// limits as text; the driver writes integers directly).
KELVO_MODULE(ceiling, m) {
    kelvo::define_element(m, {.name = "Ceiling",
                              .doc = "The limits of a job: maximum errors and forked jobs.",
                              .rows = {kelvo::tag_row("max"),
                                       keyword(text_field("errors", int_value(10))),
                                       keyword(text_field("jobs", int_value(-1)))}});
}
