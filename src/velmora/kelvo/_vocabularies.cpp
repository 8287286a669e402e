// Module _vocabularies (internal, no deliverable of its own): the shared tag
// tables in Python form, for the Python elements that hold common and handler
// sections, and the counter table's, as the result counter's module has them.
#include "kelvo/vocabularies.h"

#include "kelvo/support.h"

namespace nb = nanobind;

// COMMON_SECTIONS: the common-section tags in the test script's order.
// SCRIPT_LISTS: the test script's lists of common sections and testcases,
// in its order.
// VERSION_FIELDS: the version fields of an init information, in report order.
// HANDLER_LISTS: every handler-section tag with the list it is kept in.
// COUNTERS, KEYS, SUCCESSES, BAD_COUNTERS: the counter table's Python forms,
// as velmora.results._counters, below the report server, makes them.
KELVO_MODULE(_vocabularies, m) {
    nb::list common;
    for (const kelvo::CommonSection &row : kelvo::kCommonSections)
        common.append(kelvo::interned(row.tag));
    m.attr("COMMON_SECTIONS") = nb::tuple(common);
    nb::list script_lists;
    for (const char *list : kelvo::kScriptLists) script_lists.append(kelvo::interned(list));
    m.attr("SCRIPT_LISTS") = nb::tuple(script_lists);
    nb::list versions;
    for (const kelvo::VersionField &row : kelvo::kVersionFields)
        versions.append(kelvo::interned(row.name));
    m.attr("VERSION_FIELDS") = nb::tuple(versions);
    nb::dict lists;
    // Interned: the lists' names are the names of fields.
    for (const kelvo::HandlerSection &row : kelvo::kHandlerSections)
        lists[kelvo::interned(row.tag)] = kelvo::interned(row.kept_in);
    m.attr("HANDLER_LISTS") = lists;
    nb::module_ counters = nb::module_::import_("velmora.results._counters");
    for (const char *name : {"COUNTERS", "KEYS", "SUCCESSES", "BAD_COUNTERS"})
        m.attr(name) = counters.attr(name);
}
