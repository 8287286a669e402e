// AggregateOutcome: the result rolled up from a context's sections, filled by
// its holder.
#include "kelvo/element.h"

// Module aggregateoutcome: the class AggregateOutcome (generic shape, one
// "value" field).
KELVO_MODULE(aggregateoutcome, m) {
    kelvo::define_element(m, {.name = "AggregateOutcome",
                              .doc = "The result rolled up from a context's sections.",
                              .rows = {kelvo::tag_row("aggregateOutcome"),
                                       kelvo::empty_field("value")}});
}
