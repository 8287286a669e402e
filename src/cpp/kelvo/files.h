// Report files in the logs directory, written whole or not at all.
#pragma once

#include "kelvo/support.h"

#include <string>

namespace kelvo {

// Writes `data` as the file `name` in `directory`: into a new temporary file
// of that directory first, then renamed over `name`, so that a failed write
// leaves the earlier file as it was, and a symbolic link of that name is
// replaced, never followed. A failure raises OSError (the subclass that its
// errno selects) naming the file and the directory.
void replace_file(nb::handle directory, const char *name, const std::string &data);

}  // namespace kelvo
