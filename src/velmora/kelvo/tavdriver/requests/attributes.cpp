// Attribute requests: data handed from the client to an element of its
// current context (attributes, checkpoints, the testsuite's abort record and
// its automation-tree block), one row per request over one shared road.
#include "requests/operations.h"

namespace tavdriver {

namespace attributes {

struct AttributeRequest {
    RequestRow request;  // its needs: the contexts it hands over to
    void (*hand_over)(Request &request, nb::handle ctx);
};

nb::object orvo_of(nb::handle suite) { return nb::getattr(nb::getattr(suite, "initinfo"), "orvo"); }

// The element's setter gets the whole struct under one key, beside the
// client's identity.
void hand_wrapped(Request &request, nb::handle ctx, const char *key) {
    ctx.attr("set_args")(nb::arg(key) = request.fields(),
                         nb::arg("clienthost") = request["clienthost"],
                         nb::arg("pid") = request["pid"]);
}

// A key that the automation-tree block takes as it came, read of the kind it declares.
constexpr Key read_element_key(const char *name) {
    return {.name = name, .kind = nullptr, .checked = false, .declared_by = &kOrvoTree};
}

// A package of the automation tree: its name and its version, sent as a
// two-item array.
const Inner kPackages = {.keys = {required("name"), required("version")}, .pairs = true};

const AttributeRequest kRequests[] = {
    {.request = {.name = "set_attribute", .logged = Logged::yes,
                 .summary = "Hands attributes to the caller's current context.",
                 .keys = keys({element_key("messageEnclosures", kTestSuite),
                               element_key("archivefile", kTestSuite),
                               element_key("xref", kInitInfo), element_key("id", kInitInfo),
                               element_key("description", kInitInfo)},
                              kIdentity),
                 .others = "The whole struct goes to the current context's set_args.",
                 .needs = {.field = "set_args", .refusal = Refusal::invalid_operation,
                           .operation = " set attribute ",
                           .also = "In a TrialStage, whose own id is text, an id fails with "
                                   "fault 1."}},
     .hand_over = [](Request &request, nb::handle ctx) { kelvo::hand_on(ctx, request.fields()); }},
    {.request = {.name = "add_checkpoint", .logged = Logged::yes,
                 .summary = "Adds a checkpoint to the caller's section.",
                 .keys = keys({element_key("name", kCheckpoint, true), element_key("result", kCheckpoint, true)},
                              kIdentity),
                 .others = "The whole struct goes to the section as its checkpoint.",
                 .needs = operation_in({"TrialSegment"}, " add checkpoint ")},
     .hand_over =
         [](Request &request, nb::handle ctx) { hand_wrapped(request, ctx, "checkpoint"); }},
    {.request = {.name = "abort_testsuite", .logged = Logged::yes,
                 .summary = "Records the testsuite's abort.",
                 .keys = keys({element_key("time", kSuiteHalt), element_key("type", kSuiteHalt)}, kIdentity),
                 .others = "The whole struct goes to the testsuite as its abort record.",
                 .needs = operation_in({"TestSuite"}, " abort testsuite ")},
     .hand_over = [](Request &request, nb::handle ctx) { hand_wrapped(request, ctx, "abort"); }},
    {.request = {.name = "set_orvo", .logged = Logged::yes,
                 .summary = "Sets the testsuite's automation-tree block.",
                 .keys = keys(kIdentity, {read_element_key("path"), read_element_key("version"),
                                          {.name = "packages", .kind = nullptr, .checked = false,
                                           .inner = &kPackages, .declared_by = &kOrvoTree}}),
                 .others = "The whole struct goes to the automation-tree block.",
                 .needs = operation_in({"TestSuite"}, " set orvo ")},
     .hand_over =
         [](Request &request, nb::handle ctx) {
             request.typed("packages");
             kelvo::hand_on(orvo_of(ctx), request.fields());
         }},
    {.request = {.name = "add_orvo_packages", .logged = Logged::yes,
                 .summary = "Adds packages to the testsuite's automation-tree block.",
                 .keys = keys(kIdentity, {{.name = "packages", .kind = nullptr, .required = true,
                                           .inner = &kPackages, .declared_by = &kOrvoTree}}),
                 .others = kOthersIgnored,
                 .needs = operation_in({"TestSuite"}, " set orvo ")},
     .hand_over = [](Request &request, nb::handle ctx) {
         orvo_of(ctx).attr("add_packages")(request.typed("packages"));
     }},
};

// Hand-over to the current context, which the row's needs have tested:
// nothing changes before the receiving element takes the data.
nb::object attribute_road(const AttributeRequest &row, Request &request) {
    row.hand_over(request, request.current());
    return nb::none();
}

void add_requests(const AddOperation &add) { add_struct_requests(add, kRequests, &attribute_road); }

}  // namespace attributes

}  // namespace tavdriver
