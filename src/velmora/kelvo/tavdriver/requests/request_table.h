// The driver's request table: one row per operation of the TavDriver class
// that no sub-table holds, and the class surface assembled from it and from
// the sub-tables (context kinds, attributes, run-info entries, switches,
// result lookups).
#pragma once

#include "requests/request.h"

#include <vector>

namespace tavdriver {

// The rows that belong to no sub-table, in the order of the class surface.
const std::vector<RequestRow> &request_table();

// Every operation of the class with its row: the request table's rows, then
// the rows of each sub-table.
void for_each_operation(const AddOperation &add);

// The help of a request, made from its row: its signature, its summary and
// each key with its type, required or optional, its default and whether the
// request checks it or only reads it.
nb::str request_help(const RequestRow &row);

// The keys of each public request, {request: [(key, owner)]} in row order,
// an inner key named "outer.inner": `owner` is the element class that
// declares the key's kind, or None where the row declares it itself.
nb::dict request_key_owners();

}  // namespace tavdriver
