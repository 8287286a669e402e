// The vocabularies that the element modules and the driver share: the common
// sections of a test script, the handler sections with their lists, the
// result modes and the result counters.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>
#include <span>

namespace kelvo {

namespace nb = nanobind;

// The common sections of a test script, in the order the test script holds
// them and the driver's requests and help list them.
enum class Common { setup, verify, modify, cleanup };

// One common section.
struct CommonSection {
    Common section;
    const char *tag;               // also the name of the test script's list of them
    bool after_testcases = false;  // its list comes after the testcases, in the test
                                   // script and in its reports
};

// Indexed by Common.
inline constexpr CommonSection kCommonSections[] = {
    {.section = Common::setup, .tag = "commonSetup"},
    {.section = Common::verify, .tag = "commonVerify"},
    {.section = Common::modify, .tag = "commonModify"},
    {.section = Common::cleanup, .tag = "commonCleanup", .after_testcases = true},
};

constexpr const char *common_tag(Common section) {
    return kCommonSections[static_cast<int>(section)].tag;
}

// The list of a test script that holds its testcases.
inline constexpr const char *kTestcaseList = "testcases";

// The test script's lists of entries, in its order: the common sections
// whose lists come before the testcases, the testcases, the others.
inline constexpr auto kScriptLists = [] {
    std::array<const char *, std::size(kCommonSections) + 1> lists{};
    size_t next = 0;
    for (const CommonSection &row : kCommonSections)
        if (!row.after_testcases) lists[next++] = row.tag;
    lists[next++] = kTestcaseList;
    for (const CommonSection &row : kCommonSections)
        if (row.after_testcases) lists[next++] = row.tag;
    return lists;
}();

// The order in which a section lists the common section tags.
inline constexpr Common kSectionCommonOrder[] = {Common::setup, Common::verify, Common::cleanup,
                                                 Common::modify};

// The order in which a shared part lists the common sections it may stand in.
inline constexpr Common kSharedPartParentOrder[] = {Common::setup, Common::modify,
                                                    Common::verify, Common::cleanup};

// Whether each row of a table stands at the index of its enumerator `key`.
template <typename Row, size_t R, typename Value>
constexpr bool rows_in_enum_order(const Row (&rows)[R], Value Row::*key) {
    for (size_t i = 0; i < R; ++i)
        if (static_cast<size_t>(rows[i].*key) != i) return false;
    return true;
}

// Whether a named order holds the enumerator `key` of every row once: an
// entry added to the enum and the table but left out of an order does not
// compile.
template <typename Row, size_t R, typename Value, size_t N>
constexpr bool holds_every_row_once(const Row (&rows)[R], Value Row::*key,
                                    const Value (&order)[N]) {
    if (N != R) return false;
    for (const Row &row : rows) {
        int seen = 0;
        for (Value value : order) seen += value == row.*key;
        if (seen != 1) return false;
    }
    return true;
}

static_assert(rows_in_enum_order(kCommonSections, &CommonSection::section),
              "kCommonSections must list the sections in Common's order");
static_assert(
    holds_every_row_once(kCommonSections, &CommonSection::section, kSectionCommonOrder));
static_assert(
    holds_every_row_once(kCommonSections, &CommonSection::section, kSharedPartParentOrder));

// The version fields of an init information, in the order the reports list
// them: each its field's name, its name among a testcase's versions on the
// log view page, the label the page shows it under, and its place in the
// order in which a testcase's set_args checks them.
struct VersionField {
    const char *name;
    const char *page_key;
    const char *label;
    size_t checked_at;
};

inline constexpr VersionField kVersionFields[] = {
    {.name = "swversion", .page_key = "swversion", .label = "SW", .checked_at = 2},
    {.name = "hwversion", .page_key = "hwversion", .label = "HW", .checked_at = 1},
    {.name = "fwversion", .page_key = "fwversion", .label = "FW", .checked_at = 0},
    {.name = "tstversion", .page_key = "tstwversion", .label = "Test SW", .checked_at = 3},
};

// The version fields' names in the order in which a testcase's set_args checks them.
inline constexpr auto kVersionCheckOrder = [] {
    std::array<const char *, std::size(kVersionFields)> names{};
    for (const VersionField &row : kVersionFields) names[row.checked_at] = row.name;
    return names;
}();

static_assert(std::find(kVersionCheckOrder.begin(), kVersionCheckOrder.end(), nullptr) ==
                  kVersionCheckOrder.end(),
              "each version field needs a place of its own in the order of checks");

// The handler sections, each kept in a list (or the one slot) of its parent.
enum class Handler {
    setup, prerun, postrun, report, pretest, posttest, pretestcase, posttestcase, trialoutcome
};

struct HandlerSection {
    const char *tag;
    const char *kept_in;  // the parent's list, or its slot
};

// Indexed by Handler.
inline constexpr HandlerSection kHandlerSections[] = {
    {"setupHandler", "setuphandlers"},
    {"prerunHandler", "prerunhandlers"},
    {"postrunHandler", "postrunhandlers"},
    {"reportHandler", "reporthandler"},
    {"pretestHandler", "pretesthandlers"},
    {"posttestHandler", "posttesthandlers"},
    {"pretestcaseHandler", "pretestcasehandlers"},
    {"posttestcaseHandler", "posttestcasehandlers"},
    {"trialoutcomeHandler", "trialoutcomehandlers"},
};

constexpr const HandlerSection &handler_section(Handler section) {
    return kHandlerSections[static_cast<int>(section)];
}

// The modes of a result, which say how its value was determined: every
// result starts with the server's mode, and clients that set a value send
// the other one; the server keeps whatever mode a client sends.
enum class ResultMode { by_server, by_client };

// Each mode's text, indexed by ResultMode.
inline constexpr const char *kResultModes[] = {"auto", "override"};

constexpr const char *result_mode(ResultMode mode) { return kResultModes[static_cast<int>(mode)]; }

// The result counters of a summary, one per counted result value: one row
// each, `ROW(name, columns...)`. A counter's name is its enumerator, its
// field, its key in the mapping view and the result value (in lower case)
// that it counts; the columns are those of CounterRow below. The rows' order
// is that of the mapping view and of the summary-only shape.
#define KELVO_COUNTERS(ROW)                                                            \
    ROW(aborted, .detail = "abort", .in_overall = true)                              \
    ROW(passed, .detail = "pass")                                                      \
    ROW(passx, .detail = "passx")                                                      \
    ROW(failed, .detail = "fail", .in_overall = true)                                 \
    ROW(blocked, .detail = "block", .in_overall = true)                              \
    ROW(skipped, .detail = "skip", .in_overall = true)                               \
    ROW(errored, .detail = "error", .in_overall = true)                              \
    ROW(unknown, .detail = "unknown", .detail_by_value_rules = true, .detail_last = true) \
    ROW(never_ran, .detail = "never_ran", .detail_by_value_rules = true)

#define KELVO_COUNTER_ENUMERATOR(name, ...) name,
enum class Counter { KELVO_COUNTERS(KELVO_COUNTER_ENUMERATOR) };
#undef KELVO_COUNTER_ENUMERATOR

// One counter: what the summary's shapes and the overall result make of it.
struct CounterRow {
    Counter counter;
    const char *name;
    const char *detail;                  // its element in the summary's details shape
    bool detail_by_value_rules = false;  // that element's text by the value rules, else
                                         // the value's text form
    bool in_overall = false;             // the counter, when set, adds the result value of
                                         // its name (velmora.results.RESULT_VALUES, in lower
                                         // case) to a run's overall result
    bool detail_last = false;            // the details shape lists it after the others
};

// Indexed by Counter.
#define KELVO_COUNTER_ROW(name_, ...) {.counter = Counter::name_, .name = #name_, __VA_ARGS__},
inline constexpr CounterRow kCounters[] = {KELVO_COUNTERS(KELVO_COUNTER_ROW)};
#undef KELVO_COUNTER_ROW

constexpr const CounterRow &counter_row(Counter counter) {
    return kCounters[static_cast<int>(counter)];
}

constexpr const char *counter_name(Counter counter) { return counter_row(counter).name; }

// The values that a result counter derives from its counters, after them in
// the mapping view and in both shapes, each under its own name.
enum class Derived { total, success_rate };

// Each derived value's name, indexed by Derived.
inline constexpr const char *kDerivedCounts[] = {"total", "success_rate"};

constexpr const char *derived_name(Derived value) {
    return kDerivedCounts[static_cast<int>(value)];
}

// The order of the summary's details shape and of its arguments: the
// counters in their rows' order, those listed last after the others.
inline constexpr auto kCounterDetailOrder = [] {
    std::array<Counter, std::size(kCounters)> order{};
    size_t next = 0;
    for (bool last : {false, true})
        for (const CounterRow &row : kCounters)
            if (row.detail_last == last) order[next++] = row.counter;
    return order;
}();

// The counters that count as a success.
inline constexpr Counter kSuccessCounters[] = {Counter::passed, Counter::passx};

// The counters that count as a failure of the run, in the order they are summed.
inline constexpr Counter kBadCounters[] = {Counter::failed, Counter::errored, Counter::aborted,
                                           Counter::blocked};

// A new list of the tags of those common sections, in the order given.
nb::list common_tags(std::span<const Common> sections);

}  // namespace kelvo
