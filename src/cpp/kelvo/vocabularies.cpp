// Python forms of the shared tag vocabularies: lists of tags.
#include "kelvo/vocabularies.h"

#include "kelvo/element.h"
#include "kelvo/support.h"

namespace kelvo {

nb::list common_tags(std::span<const Common> sections) {
    nb::list tags;
    for (Common section : sections) tags.append(interned(common_tag(section)));
    return tags;
}

}  // namespace kelvo
