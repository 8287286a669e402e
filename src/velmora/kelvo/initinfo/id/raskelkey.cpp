// RaskelKey: the identifiers of a test in the test management service, its
// case and its configuration.
#include "kelvo/element.h"

namespace nb = nanobind;
using kelvo::none_value;

namespace {

// The `attrs` of a new test id, {"name": ""}: every testcase holds one, so
// these mappings share their table of keys.
nb::dict new_id_attrs() {
    static const kelvo::KeySharingDicts names("_NameCarrier", "velmora.kelvo.initinfo.id.raskelkey");
    return names.make({"name"}, {kelvo::interned("")});
}

}  // namespace

// Module raskelkey: the class RaskelKey (generic shape, no-argument
// constructor, set_args checking case and config as text) and new_id_attrs,
// the attributes of a new test id.
KELVO_MODULE(raskelkey, m) {
    m.def("new_id_attrs", &new_id_attrs,
          "A new {'name': ''} for a test id's `attrs`, sharing its table of keys with every "
          "other id's.");
    kelvo::define_element(m, {.name = "RaskelKey",
                              .doc = "The identifiers of a test in the test management service.",
                              .rows = {kelvo::tag_row("raskel"),
                                       kelvo::text_field("case", none_value()),
                                       kelvo::text_field("config", none_value())}});
}
