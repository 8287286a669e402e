// Attribute requests: data handed from the client to an element of its
// current context (attributes, checkpoints, the testsuite's abort record and
// its automation-tree block), one row per request over one shared road.
#include "data.h"

namespace tavdriver {

namespace attributes {

// One request: its wire description, the test its context must pass, the text naming the operation
// when the test fails, and the step that hands the data over.
struct AttributeRequest {
    RequestRow request;
    bool (*accepts)(nb::handle ctx);  // the validity test of the context
    const char *operation;            // the operation text when it fails
    void (*hand_over)(Request &request, nb::handle ctx);
};

// Any context with a set_args passes, whatever its kind.
bool has_setter(nb::handle ctx) { return kelvo::has_field(ctx, "set_args"); }
bool is_section(nb::handle ctx) { return is_a(ctx, "TrialSegment"); }
bool is_testsuite(nb::handle ctx) { return is_a(ctx, "TestSuite"); }

// The automation-tree block of a testsuite: suite.initinfo.orvo.
nb::object orvo_of(nb::handle suite) { return nb::getattr(nb::getattr(suite, "initinfo"), "orvo"); }

// The element's setter gets the whole struct under one key, beside the
// client's identity.
void hand_wrapped(Request &request, nb::handle ctx, const char *key) {
    // For add_checkpoint this calls set_args(checkpoint=<whole struct>, clienthost=..., pid=...),
    // with the identity given twice: inside the struct and as keywords.
    ctx.attr("set_args")(nb::arg(key) = request.fields(),
                         nb::arg("clienthost") = request["clienthost"],
                         nb::arg("pid") = request["pid"]);
}

// Each row becomes one operation in add_requests. The two orvo rows share the " set orvo " failure
// text.
const AttributeRequest kRequests[] = {
    {.request = {.name = "set_attribute", .logged = Logged::yes,
                 .summary = "Hands attributes to the caller's current context.",
                 .keys = keys({optional("messageEnclosures", "list"), optional("archivefile"),
                               optional("xref", "dict"), optional("id", "dict"),
                               optional("description")},
                              kIdentity),
                 .others = "The whole struct goes to the current context's set_args."},
     .accepts = &has_setter,
     .operation = " set attribute ",
     .hand_over = [](Request &request, nb::handle ctx) { kelvo::hand_on(ctx, request.fields()); }},
    {.request = {.name = "add_checkpoint", .logged = Logged::yes,
                 .summary = "Adds a checkpoint to the caller's section.",
                 .keys = keys({required("name"), required("result")}, kIdentity),
                 .others = "The whole struct goes to the section as its checkpoint."},
     .accepts = &is_section,
     .operation = " add checkpoint ",
     .hand_over =
         [](Request &request, nb::handle ctx) { hand_wrapped(request, ctx, "checkpoint"); }},
    {.request = {.name = "abort_testsuite", .logged = Logged::yes,
                 .summary = "Records the testsuite's abort.",
                 .keys = keys({optional("time"), optional("type")}, kIdentity),
                 .others = "The whole struct goes to the testsuite as its abort record."},
     .accepts = &is_testsuite,
     .operation = " abort testsuite ",
     .hand_over = [](Request &request, nb::handle ctx) { hand_wrapped(request, ctx, "abort"); }},
    {.request = {.name = "set_orvo", .logged = Logged::yes,
                 .summary = "Sets the testsuite's automation-tree block.", .keys = kIdentity,
                 .others = "The whole struct goes to the automation-tree block."},
     .accepts = &is_testsuite,
     .operation = " set orvo ",
     .hand_over =
         [](Request &request, nb::handle ctx) { kelvo::hand_on(orvo_of(ctx), request.fields()); }},
    {.request = {.name = "add_orvo_packages", .logged = Logged::yes,
                 .summary = "Adds packages to the testsuite's automation-tree block.",
                 .keys = keys(kIdentity, {required("packages", "list")}),
                 .others = kOthersIgnored},
     .accepts = &is_testsuite,
     .operation = " set orvo ",
     .hand_over = [](Request &request, nb::handle ctx) {
         // Only the packages list is passed; any other key of the struct is ignored.
         orvo_of(ctx).attr("add_packages")(request["packages"]);
     }},
};

// Current context, validity test, hand-over: nothing changes before the
// receiving element takes the data.
nb::object attribute_road(const AttributeRequest &row, Request &request) {
    nb::object ctx = request.current();
    // A context that fails the test returns the invalid-operation reply without raising here, and
    // nothing is handed over.
    if (!row.accepts(ctx)) return request.invalid_operation(ctx, row.operation);
    row.hand_over(request, ctx);
    // Whatever the hand-over returns is dropped; a successful request always replies None.
    return nb::none();
}

void add_requests(const AddOperation &add) {
    for (const AttributeRequest &row : kRequests)
        add(row.request, struct_operation(row.request, [&row](Request &request) {
                return attribute_road(row, request);
            }));
}

}  // namespace attributes

}  // namespace tavdriver
