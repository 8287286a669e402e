// Module _vocabularies (internal, no deliverable of its own): the shared tag
// tables in Python form, for the Python elements that hold common and handler
// sections.
#include "kelvo/vocabularies.h"

#include "kelvo/support.h"

namespace nb = nanobind;

// COMMON_SECTIONS: the common-section tags in the test script's order.
// HANDLER_LISTS: every handler-section tag with the list it is kept in.
NB_MODULE(_vocabularies, m) {
    nb::list common;
    for (const char *tag : kelvo::kCommonSectionTags) common.append(kelvo::interned(tag));
    m.attr("COMMON_SECTIONS") = nb::tuple(common);
    nb::dict lists;
    for (const kelvo::HandlerSection &row : kelvo::kHandlerSections) lists[row.tag] = row.kept_in;
    m.attr("HANDLER_LISTS") = lists;
}
