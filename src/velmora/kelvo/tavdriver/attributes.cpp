// Attribute requests: data handed from the client to an element of its
// current context (attributes, checkpoints, the testsuite's abort record and
// its automation-tree block), one row per request over one shared road.
#include "data.h"

namespace tavdriver {

namespace attributes {

struct AttributeRequest {
    const char *name;
    nb::handle (*table)();            // argument rows, applied in order
    bool (*accepts)(nb::handle ctx);  // the validity test of the context
    const char *operation;            // the operation text when it fails
    void (*hand_over)(Request &request, nb::handle ctx);
};

bool has_setter(nb::handle ctx) { return kelvo::has_field(ctx, "set_args"); }
bool is_section(nb::handle ctx) { return is_a(ctx, "TrialSegment"); }
bool is_testsuite(nb::handle ctx) { return is_a(ctx, "TestSuite"); }

nb::object orvo_of(nb::handle suite) { return nb::getattr(nb::getattr(suite, "initinfo"), "orvo"); }

// The element's setter gets the whole struct under one key, beside the
// client's identity.
void hand_wrapped(Request &request, nb::handle ctx, const char *key) {
    ctx.attr("set_args")(nb::arg(key) = request.fields(),
                         nb::arg("clienthost") = request["clienthost"],
                         nb::arg("pid") = request["pid"]);
}

const AttributeRequest kRequests[] = {
    {.name = "set_attribute",
     .table = [] {
         static nb::handle table =
             rows({optional("messageEnclosures", "list"), optional("archivefile"),
                   optional("xref", "dict"), optional("id", "dict"), optional("description"),
                   required("pid"), required("clienthost")});
         return table;
     },
     .accepts = &has_setter,
     .operation = " set attribute ",
     .hand_over = [](Request &request, nb::handle ctx) { kelvo::hand_on(ctx, request.fields()); }},
    {.name = "add_checkpoint",
     .table = [] {
         static nb::handle table =
             rows({required("name"), required("result"), required("pid"), required("clienthost")});
         return table;
     },
     .accepts = &is_section,
     .operation = " add checkpoint ",
     .hand_over =
         [](Request &request, nb::handle ctx) { hand_wrapped(request, ctx, "checkpoint"); }},
    {.name = "abort_testsuite",
     .table = [] {
         static nb::handle table =
             rows({optional("time"), optional("type"), required("pid"), required("clienthost")});
         return table;
     },
     .accepts = &is_testsuite,
     .operation = " abort testsuite ",
     .hand_over = [](Request &request, nb::handle ctx) { hand_wrapped(request, ctx, "abort"); }},
    {.name = "set_orvo",
     .table = &identity_rows,
     .accepts = &is_testsuite,
     .operation = " set orvo ",
     .hand_over =
         [](Request &request, nb::handle ctx) { kelvo::hand_on(orvo_of(ctx), request.fields()); }},
    {.name = "add_orvo_packages",
     .table = [] {
         static nb::handle table =
             rows({required("pid"), required("clienthost"), required("packages", "list")});
         return table;
     },
     .accepts = &is_testsuite,
     .operation = " set orvo ",
     .hand_over = [](Request &request, nb::handle ctx) {
         orvo_of(ctx).attr("add_packages")(request["packages"]);
     }},
};

// Rows, current context, validity test, hand-over: nothing changes before
// the receiving element takes the data.
nb::object attribute_road(const AttributeRequest &row, nb::handle self, nb::handle kwargs) {
    Request request(self, kwargs);
    request.validate(row.table());
    nb::object ctx = request.current();
    if (!row.accepts(ctx)) return request.invalid_operation(ctx, row.operation);
    row.hand_over(request, ctx);
    return nb::none();
}

nb::object attribute_request(const char *name) {
    const AttributeRequest &row = row_named(kRequests, &AttributeRequest::name, name);
    return nb::cpp_function(
        [&row](nb::handle self, nb::handle kwargs) { return attribute_road(row, self, kwargs); },
        nb::name(name), nb::is_method(), nb::arg("kwargs").none());
}

nb::handle attribute_rows(const char *name) {
    return row_named(kRequests, &AttributeRequest::name, name).table();
}

}  // namespace attributes

}  // namespace tavdriver
