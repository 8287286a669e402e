// The shared roads that open and close contexts by their kind's row, and the
// start and stop requests that the table of context kinds makes of them.
#pragma once

#include "tavdriver_kinds.h"

namespace tavdriver {

// The start and stop roads of the contexts that a container holds.
nb::object start_road(const ContextKind &kind, Request &request);
nb::object stop_road(const ContextKind &kind, Request &request);

// A common section: the section road under the kind's tag.
nb::object start_common_section(const ContextKind &kind, Request &request);
nb::object stop_common_section(const ContextKind &kind, Request &request);

// A handler section, kept in its parent where the kind's row says.
nb::object start_handler_section(const ContextKind &kind, Request &request);
nb::object stop_handler_section(const ContextKind &kind, Request &request);

}  // namespace tavdriver
