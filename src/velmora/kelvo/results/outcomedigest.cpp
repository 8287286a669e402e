// OutcomeDigest: counts of results and events of a run, filled by its holder.
#include "kelvo/element.h"

// Module outcomedigest: the class OutcomeDigest (generic shape, eight counts
// starting as empty text).
KELVO_MODULE(outcomedigest, m) {
    std::vector<kelvo::Member> rows = {kelvo::tag_row("outcomedigest")};
    for (const char *name : {"NumAbort", "NumPass", "NumBlock", "NumSkip", "NumPauses", "NumCleans",
                             "NumReloads", "NumCrashes"})
        rows.push_back(kelvo::empty_field(name));
    kelvo::define_element(m, {.name = "OutcomeDigest",
                              .doc = "Counts of results and events of a run.",
                              .rows = std::move(rows)});
}
