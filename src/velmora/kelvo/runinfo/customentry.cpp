// CustomEntry: a user-defined entry of a context's run information, named by
// its "name" attribute, with its value as text.
#include "kelvo/element.h"

// Module customentry: the class CustomEntry (a named value entry).
KELVO_MODULE(customentry, m) {
    kelvo::define_named_entry(m, "CustomEntry", "customEntry",
                              "A user-defined run-information entry: a name and a value.");
}
