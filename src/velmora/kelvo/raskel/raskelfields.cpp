// RaskelAttribute: one global attribute of the results for the test
// management service, named by its "name" attribute, with its value as text.
#include "kelvo/element.h"

// Module raskelfields: the class RaskelAttribute (a named value entry).
KELVO_MODULE(raskelfields, m) {
    kelvo::define_named_entry(m, "RaskelAttribute", "attribute",
                              "A global attribute of the test-management results.");
}
