// MessageEnclosure: the location of a user file to attach to the mailed
// report, written as the element's text.
#include "kelvo/element.h"

namespace nb = nanobind;

namespace {

void render_enclosure(nb::handle self, kelvo_sink *sink) {
    kelvo::emit_leaf(sink, kelvo::element_tag(self), nb::dict(),
                     kelvo::text_form(nb::getattr(self, "location")));
}

}  // namespace

// Module messageenclosure: the class MessageEnclosure (no-argument
// constructor, no set_args, its own rendering).
KELVO_MODULE(messageenclosure, m) {
    kelvo::define_element(
        m,
        {.name = "MessageEnclosure",
         .doc = "The location of a file to attach to the mailed report.",
         .rows = {kelvo::tag_row("messageEnclosure"), kelvo::empty_field("location")}},
        [](kelvo::ClassBuilder &builder) { kelvo::with_renderer<&render_enclosure>(builder); });
}
