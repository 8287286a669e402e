// The simulated-device instances (ZindoActive, Replica): each holds its tag,
// a new Image of module infra, and texts that whatever holds it fills.
#pragma once

#include "kelvo/element.h"

#include <initializer_list>
#include <vector>

namespace zindo {

// Binds `globals` and Image to the module `m` and defines there the class
// `name` whose rows are its tag, its image and then `texts`, each starting
// as empty text.
inline void define_instance(nanobind::module_ &m, kelvo::ModuleGlobals &globals,
                            const char *name, const char *doc, const char *tag,
                            std::initializer_list<const char *> texts) {
    kelvo::bind_globals(m, globals, {"Image"});
    std::vector<kelvo::Member> rows = {
        kelvo::tag_row(tag), {.name = "image", .make = kelvo::new_element(globals, "Image")}};
    for (const char *text : texts) rows.push_back(kelvo::empty_field(text));
    kelvo::define_element(m, {.name = name, .doc = doc, .rows = std::move(rows)});
}

}  // namespace zindo
