// The start and stop requests that the table of context kinds makes: each a
// road over its kind's row, checked against the row's argument rows.
#include "roads.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace tavdriver {

namespace {

using RoadBody = nb::object (*)(const ContextKind &, Request &);

// The kind whose start (`opening`) or stop request is `name`.
const ContextKind &kind_of_request(const char *name, bool &opening) {
    for (const ContextKind &kind : context_kinds()) {
        opening = std::strcmp(kind.start, name) == 0;
        if (opening || std::strcmp(kind.stop, name) == 0) return kind;
    }
    throw std::logic_error(std::string("no context kind has the request ") + name);
}

// The road of a kind's start (`opening`) or stop.
RoadBody road_of(const ContextKind &kind, bool opening) {
    switch (opening ? kind.opened_by : kind.closed_by) {
    case Road::container: return opening ? &contexts::start_road : &contexts::stop_road;
    case Road::common_section:
        return opening ? &contexts::start_common_section : &contexts::stop_common_section;
    case Road::handler_section:
        return opening ? &handlers::start_handler_section : &handlers::stop_handler_section;
    case Road::own: break;
    }
    throw std::logic_error(std::string("the request of ") + kind.cls + " is a request of its own");
}

// The request `name`, a road over one kind, whose signature answers `Answer`.
template <typename Answer>
nb::object road_method(const char *name, RoadBody road, const ContextKind &kind) {
    return nb::cpp_function(
        [road, &kind](nb::handle self, nb::handle kwargs) -> Answer {
            Request request(self, kwargs);
            return static_cast<Answer>(road(kind, request));
        },
        nb::name(name), nb::is_method(), nb::arg("kwargs").none());
}

}  // namespace

nb::object kind_request(const char *name) {
    bool opening = false;
    const ContextKind &kind = kind_of_request(name, opening);
    RoadBody road = road_of(kind, opening);
    // The handler-section requests answer nothing, as their signatures say.
    if ((opening ? kind.opened_by : kind.closed_by) == Road::handler_section)
        return road_method<void>(name, road, kind);
    return road_method<nb::object>(name, road, kind);
}

nb::handle kind_rows(const char *name) {
    bool opening = false;
    const ContextKind &kind = kind_of_request(name, opening);
    return opening ? kind.start_rows : kind.stop_rows;
}

}  // namespace tavdriver
