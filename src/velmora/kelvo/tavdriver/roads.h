// The shared roads that open and close contexts by their kind's row, and the
// start and stop requests that the table of context kinds makes of them.
#pragma once

#include "kinds.h"

namespace tavdriver {

namespace contexts {
// The start and stop roads of the contexts that a container holds.
nb::object start_road(const ContextKind &kind, Request &request);
nb::object stop_road(const ContextKind &kind, Request &request);

// A common section: the section road under the kind's tag.
nb::object start_common_section(const ContextKind &kind, Request &request);
nb::object stop_common_section(const ContextKind &kind, Request &request);

}  // namespace contexts

namespace handlers {
// A handler section, kept in its parent where the kind's row says.
nb::object start_handler_section(const ContextKind &kind, Request &request);
nb::object stop_handler_section(const ContextKind &kind, Request &request);
}  // namespace handlers

// The operation of a start or stop request of the kind table, by its name:
// a road over the kind's row.
nb::object kind_request(const char *name);

// The argument rows of a start or stop request of the kind table, by its name.
nb::handle kind_rows(const char *name);

}  // namespace tavdriver
