// Module _counters (internal, no deliverable of its own): the shared counter
// table in Python form, for the result counter of velmora.results, which sits
// below the report server and so reads the table from a module of its own.
#include "kelvo/vocabularies.h"

#include "kelvo/element.h"
#include "kelvo/held.h"
#include "kelvo/support.h"

#include <stdexcept>
#include <string>

namespace nb = nanobind;

// COUNTERS, SUCCESSES, BAD_COUNTERS: the result counters in the mapping
// view's order, those that count as a success, those that count as bad.
// KEYS: the names of a result counter's mapping view, the counters, then the
// values derived from them.
// counter_class: makes the result counter class from the counter table.
namespace {

template <size_t N>
nb::tuple counter_names(const kelvo::Counter (&counters)[N]) {
    nb::list names;
    for (kelvo::Counter counter : counters) names.append(kelvo::interned(kelvo::counter_name(counter)));
    return nb::tuple(names);
}

// The result counter's fields: each counter of the table at 0, in the
// table's order, then its weight in a larger run, 1.0.
std::vector<kelvo::Member> result_counter_rows() {
    std::vector<kelvo::Member> rows;
    for (const kelvo::CounterRow &row : kelvo::kCounters)
        rows.push_back({.name = row.name, .make = kelvo::int_value(0)});
    rows.push_back({.name = "weight", .make = kelvo::always(nb::float_(1.0))});
    return rows;
}

// The class `cls` (the result counter's methods, properties and doc, written
// in Python) made again by define_element from the counter rows, in the
// module that defines it: its constructor sets the fields of those rows, as
// `__init__(self)` of a class written in Python would.
nb::object counter_class(nb::handle cls) {
    nb::dict written =
        nb::borrow<nb::dict>(kelvo::import_attr("builtins", "dict")(nb::getattr(cls, "__dict__")));
    if (!nb::getattr(cls, "__name__").equal(nb::str("ResultCounter")) || written.contains("__init__"))
        throw std::logic_error("counter_class makes the class ResultCounter, whose constructor "
                               "the counter rows give");
    nb::module_ module = nb::borrow<nb::module_>(
        kelvo::import_attr("sys", "modules")[nb::getattr(cls, "__module__")]);
    return kelvo::define_element(
        module,
        {.name = "ResultCounter",
         .doc = "",
         .rows = result_counter_rows(),
         .bases = nb::getattr(cls, "__bases__"),
         .shows_signature = true},
        [written](kelvo::ClassBuilder &builder) {
            for (const auto &[key, value] : kelvo::held_items(written))
                if (!key.equal(nb::str("__dict__")) && !key.equal(nb::str("__weakref__")))
                    builder.attr(nb::cast<std::string>(key).c_str(), value);
        });
}

}  // namespace

KELVO_MODULE(_counters, m) {
    nb::list counters;
    for (const kelvo::CounterRow &row : kelvo::kCounters)
        counters.append(kelvo::interned(row.name));
    m.attr("COUNTERS") = nb::tuple(counters);
    for (const char *name : kelvo::kDerivedCounts) counters.append(kelvo::interned(name));
    m.attr("KEYS") = nb::tuple(counters);
    m.attr("SUCCESSES") = counter_names(kelvo::kSuccessCounters);
    m.attr("BAD_COUNTERS") = counter_names(kelvo::kBadCounters);
    m.def("counter_class", &counter_class, nb::arg("cls"),
          "The result counter class ResultCounter made from the counter table: the class "
          "given, whose constructor sets each counter to 0 in the table's order, then weight "
          "to 1.0.");
}
