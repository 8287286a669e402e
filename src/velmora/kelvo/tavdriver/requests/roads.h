// The shared roads that open and close contexts by their kind's row: the one
// start road and the one stop road that every start and stop request of the
// kind table takes, and the bodies they lead to.
#pragma once

#include "requests/kinds.h"

namespace tavdriver {

namespace roads {
// What a stop names as the context it expected, when `ctx` is not an element
// of `cls` or, when `tag` is given and not empty, not one of that tag (named
// then by a new element of the tag); a null object when `ctx` is one.
nb::object expected_instead(nb::handle ctx, const char *cls, nb::handle tag);

// The contexts that a container holds.
nb::object start_in_container(const ContextKind &kind, Request &request);
nb::object stop_in_container(const ContextKind &kind, Request &request);

// A common section: the section road under the kind's tag.
nb::object start_common_section(const ContextKind &kind, Request &request);
nb::object stop_common_section(const ContextKind &kind, Request &request);

// A handler section, kept in its parent where the kind's row says.
nb::object start_handler_section(const ContextKind &kind, Request &request);
nb::object stop_handler_section(const ContextKind &kind, Request &request);
}  // namespace roads

}  // namespace tavdriver
