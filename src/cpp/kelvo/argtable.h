// The rule by which an argument table checks named values, run by
// ParamChecker.validate and by the element engine on a call's own copy.
#pragma once

#include "kelvo/support.h"

namespace kelvo {

// Checks `values` (a dict) against each row of `table`, (name, mandatory,
// kinds[, valid_keys[, mand_keys]]), in order: each row reads its value once.
// Raises the first validation error, of the class that the module `errors`
// holds by that name when it raises. Appends each row's name to `accepted`
// when one is given.
void check_table(nb::handle table, nb::handle values, nb::handle errors,
                 nb::list *accepted = nullptr);

}  // namespace kelvo
