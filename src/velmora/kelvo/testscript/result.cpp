// Result: the result value of a context with the mode that says how it was
// determined ("auto" or "override").
#include "kelvo/element.h"

namespace nb = nanobind;
using kelvo::required;
using kelvo::optional;

namespace {

// Every result starts with a mapping of its own holding the mode "auto"; every
// context holds a result, so these mappings share their table of keys.
nb::object automatic_mode() {
    static const kelvo::KeySharingDicts modes("_ModeCarrier", "velmora.kelvo.testscript.result");
    return modes.make({"mode"}, {kelvo::interned("auto")});
}

// "result" with the mode as attribute and the value as text; the tag is read
// first, then the attributes, then the value.
void render_result(nb::handle self, kelvo_sink *sink) {
    kelvo::emit_element_start(sink, self);
    kelvo::emit_text(sink, kelvo::text_form(nb::getattr(self, "value")));
    kelvo::emit_end(sink);
}

}  // namespace

// Module result: the class Result (no-argument constructor, set_args that
// keeps the mode in `attrs`, its own rendering).
NB_MODULE(result, m) {
    nb::handle text = kelvo::builtin_kind("str");
    kelvo::ElementClass spec = {
        "Result",
        "velmora.kelvo.testscript.result",
        "result",
        {kelvo::made_by("attrs", &automatic_mode), {"value", kelvo::empty_text()}},
        kelvo::Takes::nothing,
        kelvo::table({optional("mode", text), required("value", text)}),
        {"mode"}};
    kelvo::ClassBuilder builder = kelvo::element_class(spec);
    builder.attr("__doc__", nb::str("The result value of a context and its mode."));
    kelvo::build_element(kelvo::with_renderer<&render_result>(builder), m, spec);
}
