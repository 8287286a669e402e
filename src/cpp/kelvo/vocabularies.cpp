// Python forms of the shared tag vocabularies: lists of tags, dicts of lists.
#include "kelvo/vocabularies.h"

#include "kelvo/element.h"
#include "kelvo/support.h"

namespace kelvo {

nb::list common_tags(std::initializer_list<Common> sections) {
    nb::list tags;
    for (Common section : sections) tags.append(interned(common_tag(section)));
    return tags;
}

nb::dict handler_lists(std::initializer_list<Handler> sections) {
    nb::dict lists;
    for (Handler section : sections) {
        const HandlerSection &row = handler_section(section);
        lists[row.tag] = row.kept_in;
    }
    return lists;
}

}  // namespace kelvo
