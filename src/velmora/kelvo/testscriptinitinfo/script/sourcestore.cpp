// SourceStore: the source-control information of a test script's checkout,
// its root and its repository.
#include "kelvo/element.h"

using kelvo::keyword, kelvo::text_field;

// Module sourcestore: the class SourceStore (generic shape, set_args checking
// root and repository as text).
KELVO_MODULE(sourcestore, m) {
    kelvo::define_element(m, {.name = "SourceStore",
                              .doc = "The source-control root and repository of a test script.",
                              .rows = {kelvo::tag_row("sourcestore"), keyword(text_field("root")),
                                       keyword(text_field("repository"))}});
}
