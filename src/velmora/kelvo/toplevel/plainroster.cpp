// PlainRoster: a list of texts written as one element per value, all named by
// the list's tag, directly under the parent.
#include "kelvo/element.h"

namespace nb = nanobind;

namespace {

// `items` is used through its own operations, whatever it holds now.
nb::object items(nb::handle self) { return nb::getattr(self, "items"); }

size_t count(nb::handle self) { return nb::len(items(self)); }
void append_item(nb::handle self, nb::handle value) { items(self).attr("append")(value); }
void extend_items(nb::handle self, nb::handle values) { items(self).attr("extend")(values); }

void render_items(nb::handle self, kelvo_sink *sink) {
    nb::object tag = nb::getattr(self, "tag");
    // A value is the element's text: none gives an element without text.
    for (nb::handle value : items(self)) {
        nb::object text = nb::isinstance<nb::str>(value) ? nb::borrow(value)
                          : value.is_none()              ? nb::str("")
                                                         : nb::str(value);
        kelvo::emit_simple(sink, tag, text);
    }
}

}  // namespace

// Module plainroster: the class PlainRoster (constructor, len, append,
// extend, and its own rendering).
KELVO_MODULE(plainroster, m) {
    // The tag as given and a new list of items; other named values are ignored.
    kelvo::define_element(m,
                          {.name = "PlainRoster",
                           .doc = "A list of texts, one element per value under one tag.",
                           .rows = {{.name = "tag", .given = &kelvo::as_given},
                                    {.name = "items", .make = kelvo::empty_list()}},
                           .params = {{"tag", nb::object()}},
                           .takes = kelvo::Takes::keywords},
                          [](kelvo::ClassBuilder &roster) {
                              roster.method("__len__", &count)
                                  .method("append", &append_item, nb::arg("object").none())
                                  .method("extend", &extend_items, nb::arg("object").none());
                              kelvo::with_renderer<&render_items>(roster);
                          });
}
