// Summary: the nine result counters of a testsuite or test script, on the
// outside result counter base, in the details and the summary-only shapes.
#include "kelvo/element.h"
#include "kelvo/vocabularies.h"

namespace nb = nanobind;

namespace {

// The module: ResultCounter is read from its namespace at each construction.
kelvo::ModuleGlobals globals;

// The package's own constructor of the counter base, kept at load.
nb::handle own_base_constructor;

// The counter base is constructed first; the counters then start at 0
// whatever the base gave them. The package's own base constructor sets them
// to 0 itself, in the same order, which the summary's rows (the counters
// alone) would only repeat.
void construct(const kelvo::Members &members, nb::handle self, const kelvo::Given &given) {
    nb::object base_constructor = kelvo::field(globals("ResultCounter"), "__init__");
    base_constructor(self);
    if (!base_constructor.is(own_base_constructor)) members.start(self, given);
}

// The details shape: each counter in the details order under its element,
// then the derived values under their own names, as their text forms.
void render_details(nb::handle self, kelvo_sink *sink) {
    kelvo::emit_element_start(sink, self);
    for (kelvo::Counter counter : kelvo::kCounterDetailOrder) {
        const kelvo::CounterRow &row = kelvo::counter_row(counter);
        nb::object value = nb::getattr(self, row.name);
        nb::str text = row.detail_by_value_rules ? kelvo::value_text(self, value)
                                                 : kelvo::text_form(value);
        kelvo::emit_simple(sink, nb::str(row.detail), text);
    }
    for (const char *name : kelvo::kDerivedCounts)
        kelvo::emit_simple(sink, nb::str(name), kelvo::text_form(nb::getattr(self, name)));
    kelvo::emit_end(sink);
}

void emit_by_value_rules(nb::handle self, kelvo_sink *sink, const char *name) {
    kelvo::emit_simple(sink, nb::str(name), kelvo::value_text(self, nb::getattr(self, name)));
}

// The summary-only shape: each counter, then the derived values, each under
// its own name, by the value rules.
void render_results_only(nb::handle self, kelvo_sink *sink) {
    for (const kelvo::CounterRow &row : kelvo::kCounters) emit_by_value_rules(self, sink, row.name);
    for (const char *name : kelvo::kDerivedCounts) emit_by_value_rules(self, sink, name);
}

void generate_resultsonly_dom(nb::handle self, nb::handle parent) {
    kelvo::render_into_etree(parent, self, &render_results_only);
}

// A counter of the detail order after `counter`; "" for the first.
const char *asked_after(kelvo::Counter counter) {
    const char *previous = "";
    for (kelvo::Counter asked : kelvo::kCounterDetailOrder) {
        if (asked == counter) return previous;
        previous = kelvo::counter_name(asked);
    }
    throw std::logic_error("a counter outside the detail order");
}

// The counters, each starting at 0 and taking text or a number from
// set_args, which takes them in the detail order. A new summary holds them in
// the table's order: ResultCounter's constructor sets them first.
std::vector<kelvo::Member> counter_rows() {
    nb::object zero = nb::int_(0);
    nb::object text_or_int =
        kelvo::kinds({kelvo::builtin_kind("str"), kelvo::builtin_kind("int")});
    std::vector<kelvo::Member> rows;
    for (const kelvo::CounterRow &row : kelvo::kCounters)
        rows.push_back({.name = row.name,
                        .make = kelvo::always(zero),
                        .arg = kelvo::copied(text_or_int),
                        .asked_after = asked_after(row.counter)});
    return rows;
}

// The Python result counter reads its lists of the counters from the shared
// table, whose rows make its constructor: its lists, as they stand now, and
// the counters that a new one holds (whatever code changed since) must be the
// table's, in its order.
void check_python_counters() {
    nb::object table = nb::module_::import_("velmora.results._counters");
    for (const char *name : {"COUNTERS", "SUCCESSES", "KEYS"}) {
        nb::object own = kelvo::import_attr("velmora.results.counter", name);
        if (!own.equal(table.attr(name)))
            throw std::runtime_error(std::string("velmora.results.counter.") + name +
                                     " differs from the shared counter table");
    }
    nb::object made = kelvo::shared_global("ResultCounter")();
    nb::tuple fields(nb::list(made.attr("__dict__")));
    nb::object counters = table.attr("COUNTERS");
    nb::object first = nb::steal(PySequence_GetSlice(fields.ptr(), 0, nb::len(counters)));
    if (!first.is_valid()) throw nb::python_error();
    if (!first.equal(counters))
        throw std::runtime_error(
            "a new velmora.results.counter.ResultCounter does not set the counters of the shared "
            "counter table, in its order");
}

}  // namespace

// Module summary: the class Summary (bases KelvoNode and ResultCounter,
// class-level tag, no-argument constructor, validating set_args, the details
// shape as generate_dom and the summary-only shape as generate_resultsonly_dom).
KELVO_MODULE(summary, m) {
    globals.bind(m);
    check_python_counters();
    kelvo::bind_globals(m, {"ResultCounter"});
    own_base_constructor = kelvo::field(m.attr("ResultCounter"), "__init__").release();
    nb::tuple bases = nb::make_tuple(kelvo::kelvonode_class(), m.attr("ResultCounter"));
    kelvo::define_element(m,
                          {.name = "Summary",
                           .doc = "The result counters of a testsuite or a test script.",
                           .rows = counter_rows(),
                           .setter = kelvo::Setter::plain,
                           .construct = &construct,
                           .bases = bases},
                          [](kelvo::ClassBuilder &builder) {
                              builder.attr("tag", nb::str("summary"))
                                  .method("generate_resultsonly_dom", &generate_resultsonly_dom,
                                          nb::arg("parent").none());
                              kelvo::with_renderer<&render_details>(builder);
                          });
}
