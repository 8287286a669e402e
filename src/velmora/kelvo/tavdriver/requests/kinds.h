// The kinds of context that the driver opens and closes, one row each: the
// facts that the start and stop roads, the handler roads, strict teardown,
// lenient ranking, recovery and the roll-up's counting all read.
#pragma once

#include "requests/operations.h"

#include <string>
#include <vector>

namespace tavdriver {

// The road that opens or closes a kind.
enum class Road {
    own,              // a body of its own (the upper levels, harness handlers, clean)
    container,        // the start or stop road of the contexts that a container holds
    common_section,   // a section of the test script under a fixed tag, through the section road
    handler_section,  // a handler section, through _start/_stop_infrahandlersection
};

struct ContextKind;

// The body of a start or stop request of a kind, run once the request's
// checks and the kind's test of the current context have passed.
using RoadBody = nb::object (*)(const ContextKind &kind, Request &request);

// How a client's teardown closes a context of the kind.
enum class Teardown {
    stop_request,     // the kind's stop request, with the client's identity
    handler_section,  // _stop_infrahandlersection, whatever the section's tag
    left_open,        // steps are popped with their section, never stopped
};

// The contexts that a start may open the kind in: an instance of one of
// `classes`; a section among them must also pass `section_test`, when given.
// A kind without classes opens only where the client has no context.
struct Parents {
    std::vector<const char *> classes = {};
    bool (*section_test)(nb::handle section) = nullptr;
    const char *section_words = nullptr;  // what section_test accepts, for the help
};

enum class OnDuplicate { invalid_request, warning_only };

// How the start road adds a kind to its container.
struct Container {
    // The container's lookup by the start row's element id; the result
    // lookups call it on the enclosing test script, which answers a
    // subtest's lookup too.
    const char *lookup = nullptr;
    const char *add = nullptr;         // the container's add, with the request struct
    bool name_defaults_to_id = false;  // `name` defaults to the id, as the start's help says
    OnDuplicate on_duplicate = OnDuplicate::invalid_request;
    bool add_may_refuse = false;       // an add that answers nil is an invalid start
    bool parent_before_logfile = false;
};

enum class StopResult { none, set_result, own_element };

// How the stop road closes a kind; the current context must be of its class.
struct Closing {
    StopResult result = StopResult::none;
    bool logfile = false;    // close the log-file section
    bool pop_first = false;  // pop before stop (the upper levels)
    void (*before_stop)(Request &request, nb::handle ctx) = nullptr;
};

// A kind that the job holds only once: what a second start gets, tested by
// the start road once the context has passed.
enum class Again {
    invalid_operation,  // the invalid operation `operation`
    nil,                // answers nil and opens nothing
    invalid_start,      // an invalid start, which in strict mode ends the client
};
struct Once {
    // The one the job holds already, false or nil when none.
    nb::object (*held)(Request &request) = nullptr;
    Again again = Again::invalid_operation;
    const char *operation = nullptr;  // for Again::invalid_operation
    const char *logged = nullptr;     // a debug line that a second start writes, when given
    const char *words = nullptr;      // what a second start gets, for the help
};

// Where a handler section is kept in its parent.
struct HandlerPlace {
    const char *kept_in = nullptr;  // the parent's list, or its slot
    bool single_slot = false;
};

struct ContextKind {
    const char *cls = nullptr;       // the element class, bound in the driver module
    std::vector<const char *> tags = {};  // the tags its elements go by
    RequestRow start = {};           // its start request
    RequestRow stop = {};            // its stop request; recovery sends it for these tags
    Road opened_by = Road::own;
    Road closed_by = Road::container;
    RoadBody own_start = nullptr;    // the start's body, for opened_by own
    Parents parents = {};
    Container container = {};        // for opened_by container
    Closing closing = {};            // for closed_by container
    HandlerPlace handler = {};       // for handler sections
    Once once = {};                  // for a kind the job holds only once
    bool description_as_attribute = false;  // a common section's description, via set_attribute
    int rank = 0;                    // place in the ranking of enclosing kinds; 0: unranked
    bool leaf = false;               // nothing opens inside it
    Teardown teardown = Teardown::stop_request;
    bool common = false;             // a common section of a test script
    bool counted = false;            // a common section whose result the summary counts
};

// A text kept for the life of the process, for a row made at load.
const char *kept(std::string text);

// Every kind, enclosing kinds first; a class of several rows is named first by
// the row that teardown uses for it.
const std::vector<ContextKind> &context_kinds();

// The first row of the kind of class `cls`, for the rows that read its facts;
// a logic error when no row has that class.
const ContextKind &context_kind(const char *cls);

// Whether `ctx` is a context that a start of `kind` may open it in.
bool accepts_parent(const ContextKind &kind, nb::handle ctx);

// [None, the ranked classes in rank order]: the driver's `_hierarchy`.
nb::list ranked_classes();

// The common sections' rows, in table order.
const std::vector<const ContextKind *> &common_kinds();

// Checks the common sections of the table, in their order, against the tags
// that the test script accepts (velmora.kelvo.testscript.COMMON_SECTIONS,
// the shared vocabulary's); a logic error when they differ.
void check_common_sections();

// The bodies of the kinds opened by a body of their own, which the kinds' rows name.
namespace context_starts {
nb::object start_testsuite(const ContextKind &kind, Request &request);
nb::object start_batchrun(const ContextKind &kind, Request &request);
nb::object start_testscript(const ContextKind &kind, Request &request);
// The testsuite once it is named; the job execution once it has started: the
// kinds' rows name them as what a second start meets.
nb::object named_testsuite(Request &request);
nb::object started_batchrun(Request &request);
// The weight of the testsuite's summary: test scripts per announced task; the
// batch run's row names it, to be done before the stop.
void weigh_batchrun(Request &request, nb::handle batchrun);
}  // namespace context_starts

namespace handler_sections {
nb::object start_tavhandler(const ContextKind &kind, Request &request);
nb::object start_clean(const ContextKind &kind, Request &request);
// The testsuite's clean phase, the row's once-only test.
nb::object held_clean(Request &request);
}  // namespace handler_sections

}  // namespace tavdriver
