// AggregateOutcome: the result rolled up from a context's sections, filled by
// its holder.
#include "kelvo/element.h"

// Module aggregateoutcome: the class AggregateOutcome (generic shape, one
// "value" field).
NB_MODULE(aggregateoutcome, m) {
    kelvo::define_element(m, "The result rolled up from a context's sections.",
                          {"AggregateOutcome",
                           "velmora.kelvo.results.aggregateoutcome",
                           "aggregateOutcome",
                           {{"value", kelvo::empty_text()}},
                           kelvo::Takes::nothing});
}
