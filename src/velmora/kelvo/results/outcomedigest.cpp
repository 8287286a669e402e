// OutcomeDigest: counts of results and events of a run, filled by its holder.
#include "kelvo/element.h"

namespace nb = nanobind;

// Module outcomedigest: the class OutcomeDigest (generic shape, eight counts
// starting as empty text).
NB_MODULE(outcomedigest, m) {
    std::vector<kelvo::Field> counts;
    for (const char *name : {"NumAbort", "NumPass", "NumBlock", "NumSkip", "NumPauses", "NumCleans",
                             "NumReloads", "NumCrashes"})
        counts.push_back({name, kelvo::empty_text()});
    kelvo::define_element(m, "Counts of results and events of a run.",
                          {"OutcomeDigest", "velmora.kelvo.results.outcomedigest", "outcomedigest",
                           counts, kelvo::Takes::nothing});
}
