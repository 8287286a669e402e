// One walk over nested steps, shared by the script and diagnostics reports,
// the summary records and the test-management records.
#pragma once

#include "driver.h"

#include <vector>

namespace tavdriver {

// Walks `steps` and the steps nested in each, depth first in list order, with
// a stack of its own, so that no depth of nesting can exhaust the
// interpreter's. The visitor provides:
//   Into enter(nb::handle step, Into &into)  before the step's nested steps;
//                                            what it returns is handed to them
//   nb::object nested(nb::handle step)       the step's nested steps
//   void leave(nb::handle step)              after its nested steps
template <typename Visitor, typename Into>
void walk_steps(nb::handle steps, Into top, Visitor &visitor) {
    struct Level {
        nb::object steps;
        size_t next;
        Into into;
        nb::object owner;  // the step whose nested steps these are; null at the top
    };
    std::vector<Level> levels;
    levels.push_back({nb::borrow(steps), 0, top, nb::object()});
    while (!levels.empty()) {
        Level &level = levels.back();
        if (level.next == nb::len(level.steps)) {
            nb::object owner = level.owner;
            levels.pop_back();
            if (owner.is_valid()) visitor.leave(owner);
            continue;
        }
        nb::object step = level.steps[level.next++];
        Into inner = visitor.enter(step, level.into);
        levels.push_back({visitor.nested(step), 0, inner, step});
    }
}

}  // namespace tavdriver
