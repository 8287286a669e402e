// The serving side of the driver (the process, the reply path, the
// connection handler and the stand-alone program): what its files use of
// one another.
#pragma once

#include "wire/wire.h"

namespace tavdriver {

// The driver's logger, whose records go to the server log.
nb::object driver_logger();

// Closes and detaches every handler of the package logger; a failing close
// is ignored.
void detach_log_handlers();

// Notes that the request handler of this thread decoded `call` from a body
// of `sent` compressed bytes, for the reply path to judge the call's cost by.
void note_compressed_call(nb::handle call, size_t sent);

// The reply bytes to the XML-RPC call `data`: the server's _marshaled_dispatch.
nb::object marshaled_dispatch(nb::handle self, nb::handle data, nb::handle dispatch_method,
                              nb::handle path);

}  // namespace tavdriver
