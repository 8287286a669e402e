// Module _vocabularies (internal, no deliverable of its own): the shared tag
// and counter tables in Python form, for the Python elements that hold common
// and handler sections and for the Python result counter.
#include "kelvo/vocabularies.h"

#include "kelvo/support.h"

namespace nb = nanobind;

// COMMON_SECTIONS: the common-section tags in the test script's order.
// SCRIPT_LISTS: the test script's lists of common sections and testcases,
// in its order.
// VERSION_FIELDS: the version fields of an init information, in report order.
// HANDLER_LISTS: every handler-section tag with the list it is kept in.
// COUNTERS, SUCCESSES, BAD_COUNTERS: the result counters in the mapping
// view's order, those that count as a success, those that count as bad.
// KEYS: the names of a result counter's mapping view, the counters, then the
// values derived from them.
namespace {

template <size_t N>
nb::tuple counter_names(const kelvo::Counter (&counters)[N]) {
    nb::list names;
    for (kelvo::Counter counter : counters) names.append(kelvo::interned(kelvo::counter_name(counter)));
    return nb::tuple(names);
}

}  // namespace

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
    for (const kelvo::HandlerSection &row : kelvo::kHandlerSections) lists[row.tag] = row.kept_in;
    m.attr("HANDLER_LISTS") = lists;
    nb::list counters;
    for (const kelvo::CounterRow &row : kelvo::kCounters)
        counters.append(kelvo::interned(row.name));
    m.attr("COUNTERS") = nb::tuple(counters);
    for (const char *name : kelvo::kDerivedCounts) counters.append(kelvo::interned(name));
    m.attr("KEYS") = nb::tuple(counters);
    m.attr("SUCCESSES") = counter_names(kelvo::kSuccessCounters);
    m.attr("BAD_COUNTERS") = counter_names(kelvo::kBadCounters);
}
