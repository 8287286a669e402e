// Ceiling: the limits of a job, the maximum numbers of errors and of forked
// jobs (-1: no limit).
#include "kelvo/element.h"

using kelvo::optional;

// Module ceiling: the class Ceiling (generic shape, set_args checking both
// limits as text; the driver writes integers directly).
NB_MODULE(ceiling, m) {
    nanobind::handle text = kelvo::builtin_kind("str");
    kelvo::define_element(m, "The limits of a job: maximum errors and forked jobs.",
                          {"Ceiling",
                           "velmora.kelvo.tsinitinfo.params.ceiling",
                           "max",
                           {{"errors", kelvo::int_value(10)}, {"jobs", kelvo::int_value(-1)}},
                           kelvo::Takes::keywords,
                           kelvo::table({optional("errors", text), optional("jobs", text)})});
}
