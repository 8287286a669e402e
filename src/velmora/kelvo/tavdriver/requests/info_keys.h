// The keys under which the driver hands values on to an information element,
// each declared by its class's args_table; the driver's load checks them. A
// request that takes such a value under the same key names it from here.
#pragma once

#include "requests/request.h"

#include <iterator>

namespace tavdriver {

// Each key that the driver names.
enum class InfoKey {
    custom_entry, abort, pause, unpause, suite_name, suite_jobid, suite_submitter, suite_user
};

struct InfoKeyRow {
    InfoKey key;
    const Declarer &owner;  // the class whose args_table declares it
    const char *name;
};

// Indexed by InfoKey.
inline constexpr InfoKeyRow kInfoKeys[] = {
    {InfoKey::custom_entry, kRunInfo, "customEntry"},
    {InfoKey::abort, kRunInfo, "abort"},
    {InfoKey::pause, kRunInfo, "pause"},
    {InfoKey::unpause, kRunInfo, "unpause"},
    {InfoKey::suite_name, kSuiteInitInfo, "name"},
    {InfoKey::suite_jobid, kSuiteInitInfo, "jobid"},
    {InfoKey::suite_submitter, kSuiteInitInfo, "submitter"},
    {InfoKey::suite_user, kSuiteInitInfo, "user"},
};

constexpr bool info_keys_in_enum_order() {
    for (size_t i = 0; i < std::size(kInfoKeys); ++i)
        if (static_cast<size_t>(kInfoKeys[i].key) != i) return false;
    return true;
}
static_assert(info_keys_in_enum_order(), "kInfoKeys must list the keys in InfoKey's order");

constexpr const char *info_key(InfoKey key) { return kInfoKeys[static_cast<int>(key)].name; }

// A request key that the driver hands on under the same name: checked as the
// key's class declares it (element_key).
constexpr Key handed_on_key(InfoKey key, bool required = false) {
    const InfoKeyRow &row = kInfoKeys[static_cast<int>(key)];
    return element_key(row.name, row.owner, required);
}

// Raises, naming the key and its class, unless every key of kInfoKeys is
// declared by its class's args_table (kelvo::declared_kinds).
void check_info_keys();

}  // namespace tavdriver
