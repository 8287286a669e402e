// A scope in which the cyclic garbage collector does not run.
#pragma once

#include <Python.h>

namespace kelvo {

// Pauses the cyclic garbage collector for a scope: a report walk allocates
// many short-lived objects and creates no cycles, so collections would only
// re-scan the whole element tree again and again.
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable()) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause &) = delete;
    GcPause &operator=(const GcPause &) = delete;

private:
    int was_enabled_;
};

}  // namespace kelvo
