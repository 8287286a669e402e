// Result: the result value of a context with the mode that says how it was
// determined (kelvo::ResultMode).
#include "kelvo/element.h"
#include "kelvo/vocabularies.h"

namespace nb = nanobind;

namespace {

// Every result starts with a mapping of its own holding the server's mode;
// every context holds a result, so these mappings share their table of keys.
nb::object automatic_mode() {
    static const kelvo::KeySharingDicts modes("_ModeCarrier", "velmora.kelvo.testscript.result");
    return modes.make({"mode"},
                      {kelvo::interned(kelvo::result_mode(kelvo::ResultMode::by_server))});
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
KELVO_MODULE(result, m) {
    nb::handle text = kelvo::builtin_kind("str");
    kelvo::define_element(
        m,
        {.name = "Result",
         .doc = "The result value of a context and its mode.",
         .rows = {kelvo::tag_row("result"),
                  {.name = "attrs", .make = &automatic_mode},
                  {.name = "mode", .arg = kelvo::in_attrs(text)},
                  {.name = "value",
                   .make = kelvo::empty_text(),
                   .arg = kelvo::mandatory(kelvo::copied(text))}}},
        [](kelvo::ClassBuilder &builder) { kelvo::with_renderer<&render_result>(builder); });
}
