// The job's table of shared texts, which the wire fills and the requests use.
#pragma once

#include "driver.h"

namespace tavdriver {

// The short texts of a job's requests, each kept once while anything else
// holds it: a text equal to one kept is replaced by the kept one, so that a
// job whose elements keep the same names and paths holds each once. Unlike
// the interpreter's table of interned texts, which on some versions keeps
// every text for good, this one drops a text once nothing but the table
// holds it, and goes with its job. Only short texts are kept, so that what
// the table holds until its next pass stays small whatever the requests send.
class SharedTexts {
public:
    // The kept text equal to `text`, which is kept from now on if none is; a
    // text longer than kMaxLength, or any other value, as it is.
    nb::object share(nb::handle text);

    static constexpr Py_ssize_t kMaxLength = 256;

    // Called between calls, when only the job holds texts: drops the texts
    // that nothing else holds once the table has doubled since the last
    // pass, so that each pass costs at most what the texts added since then
    // cost, and a call that brought a burst of new texts leaves none of them
    // in the table once the next call begins.
    void settle();

private:
    void prune();

    nb::dict kept_;
    Py_ssize_t prune_at_ = kFirstPrune;
    static constexpr Py_ssize_t kFirstPrune = 4096;
};

// A new table of shared texts, owned by the returned object (a capsule).
nb::object new_shared_texts();

// A table of shared texts held with the object that owns it: Python code that
// runs while the table is in use (a finalizer run by the collector) may rebind
// the driver's `_shared_texts`, which must not free the table in hand.
struct HeldSharedTexts {
    nb::object owner;
    SharedTexts *table = nullptr;  // null when the driver has none
};

// The table of shared texts of the driver `driver` (`_shared_texts`).
HeldSharedTexts shared_texts(nb::handle driver);

}  // namespace tavdriver
