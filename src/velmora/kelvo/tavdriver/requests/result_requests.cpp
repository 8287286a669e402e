// Results: set_result with the roll-up into the summaries of the enclosing
// test script and testsuite, and the unit-test flag.
#include "requests/kinds.h"

#include "kelvo/vocabularies.h"

#include <string>

namespace tavdriver {

namespace result_requests {

// `value` in lower case. A counted value, which repeats in every context, is
// the process's one copy of its name; a plain text already in lower case is
// the caller's own. So each value is held once, and only by what holds it.
nb::object lowered_value(nb::handle value) {
    nb::object lowered = value.attr("lower")();
    for (const kelvo::CounterRow &counter : kelvo::kCounters)
        if (PyUnicode_CompareWithASCIIString(lowered.ptr(), counter.name) == 0)
            return nb::borrow(kelvo::interned(counter.name));
    bool unchanged = PyUnicode_CheckExact(value.ptr()) && lowered.equal(value);
    return unchanged ? nb::borrow(value) : lowered;
}

// The result value in lower case, in the request's copy of the struct; one without
// a text value is left as it is (the result element then refuses it).
void lower_result_value(Request &request) {
    nb::object result = request.value_of("result");
    if (!result.is_valid() || !PyDict_Check(result.ptr())) return;
    nb::object value = kelvo::kwarg(result, "value");
    if (!value.is_valid() || !PyUnicode_Check(value.ptr())) return;
    request.put(result, "value", lowered_value(value));
}

nb::object parent_of(nb::handle element) { return element.attr("get_parent")(); }

nb::object tag_of(nb::handle ctx) { return nb::getattr(ctx, "tag"); }
bool tag_is(nb::handle ctx, const char *tag) { return tag_of(ctx).equal(kelvo::interned(tag)); }
bool lower_tag_is(nb::handle ctx, const char *tag) {
    nb::object text = tag_of(ctx);
    return PyUnicode_Check(text.ptr()) && text.attr("lower")().equal(kelvo::interned(tag));
}

bool counts_common_results(nb::handle self) {
    nb::object report = nb::getattr(
        nb::getattr(nb::getattr(nb::getattr(nb::getattr(self, "_kelvo"), "testsuite"), "initinfo"),
                    "params"),
        "report");
    return kelvo::truthy(nb::getattr(report, "count_common_result_summary"));
}

bool is_counted_common(nb::handle self, nb::handle ctx) {
    if (!counts_common_results(self)) return false;
    for (const ContextKind *kind : common_kinds())
        if (kind->counted && tag_is(ctx, kind->tags[0])) return true;
    return false;
}

// The test script whose summary counts a result on `ctx`, by the kind of
// the context; a null object when the result counts nowhere.
nb::object counting_script(nb::handle self, nb::handle ctx) {
    if (is_counted_common(self, ctx) || is_a(ctx, "TrialOutcome")) return parent_of(ctx);
    if (tag_is(ctx, "subtest")) return parent_of(parent_of(ctx));
    if (lower_tag_is(ctx, "testscript")) return nb::borrow(ctx);
    if (kelvo::truthy(nb::getattr(self, "_unittest")) && lower_tag_is(ctx, "section"))
        return parent_of(parent_of(ctx));
    return nb::object();
}

// Adds one to a counter. A counter that set_summary stored as text counts
// on from its number; one that holds no number is left as it is.
void add_one(nb::handle self, nb::handle summary, const char *name) {
    nb::object value = nb::getattr(summary, name);
    try {
        nb::setattr(summary, name, nb::int_(value) + nb::int_(1));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
        log_at(self, "warning",
               percent_format("The %s counter holds %r, which is no number: not counted",
                              nb::make_tuple(name, value)));
    }
}

// Counts the value in the summaries of the enclosing test script and
// testsuite. A context that lies where its kind has no enclosing test
// script and testsuite counts nothing: the result is stored already, and
// the roll-up never fails the request after that.
void roll_up(nb::handle self, nb::handle ctx, nb::handle result) {
    nb::object script = counting_script(self, ctx);
    if (!script.is_valid() || !is_a(script, "TestScript")) return;
    nb::object suite = parent_of(parent_of(script));
    if (!is_a(suite, "TestSuite")) return;
    nb::object value = PyDict_Check(result.ptr()) ? kelvo::kwarg(result, "value") : nb::object();
    if (!value.is_valid() || !PyUnicode_Check(value.ptr())) return;
    nb::object lowered = value.attr("lower")();
    for (const kelvo::CounterRow &counter : kelvo::kCounters) {
        if (!lowered.equal(nb::str(counter.name))) continue;
        add_one(self, nb::getattr(script, "summary"), counter.name);
        add_one(self, nb::getattr(suite, "summary"), counter.name);
        return;
    }
}

void set_result(Request &request) {
    nb::handle self = request.driver();
    lower_result_value(request);
    nb::object ctx = request.current();  // the row's needs have tested that it has one
    nb::object result = request.value_of("result");
    // The row says when "result" is required: on a context with that field.
    if (kelvo::has_field(ctx, request.row().key("result").required_with)) {
        request.needed_typed("result");
        kelvo::hand_on(kelvo::field(ctx, "result"), result);
    }
    if (result.is_valid()) roll_up(self, ctx, result);
}

// The row's needs have refused an unknown client.
void set_sectiontype(Request &request) {
    nb::setattr(request.driver(), "_unittest", request["unittest"]);
}

}  // namespace result_requests

}  // namespace tavdriver
