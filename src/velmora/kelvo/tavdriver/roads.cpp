// The start and stop requests that the table of context kinds makes: each a
// road over its kind's row.
#include "roads.h"

#include <stdexcept>
#include <string>

namespace tavdriver {

namespace {

using RoadBody = nb::object (*)(const ContextKind &, Request &);

// The road of a kind's start (`opening`) or stop; null for a request of its own.
RoadBody road_of(const ContextKind &kind, bool opening) {
    switch (opening ? kind.opened_by : kind.closed_by) {
    case Road::container: return opening ? &start_road : &stop_road;
    case Road::common_section:
        return opening ? &start_common_section : &stop_common_section;
    case Road::handler_section:
        return opening ? &start_handler_section : &stop_handler_section;
    case Road::own: return nullptr;
    }
    return nullptr;
}

void add_road(Operations &ops, const char *name, RoadBody road, const ContextKind &kind) {
    ops.add(name,
            [road, &kind](nb::handle self, nb::handle kwargs) {
                Request request(self, kwargs);
                return road(kind, request);
            },
            nb::arg("kwargs").none());
}

}  // namespace

void add_road_operations(Operations &ops) {
    for (const ContextKind &kind : context_kinds()) {
        if (RoadBody road = road_of(kind, true)) add_road(ops, kind.start, road, kind);
        if (RoadBody road = road_of(kind, false)) add_road(ops, kind.stop, road, kind);
        ops.arguments(kind.start, kind.start_rows);
        ops.arguments(kind.stop, kind.stop_rows);
    }
}

}  // namespace tavdriver
