// Summary: the nine result counters of a testsuite or test script, on the
// outside result counter base, in the details and the summary-only shapes.
#include "kelvo/element.h"

namespace nb = nanobind;

namespace {

// The module: ResultCounter is read from its namespace at each construction.
kelvo::ModuleGlobals globals;
nb::handle summary_args;

// The counters in the order in which the constructor creates them.
const char *const kCounters[] = {"aborted", "passed", "passx",   "blocked",  "skipped",
                                 "errored", "failed", "unknown", "never_ran"};

// One element of the details shape: its name, the field it shows, and whether
// its text follows the value rules (else it is the value's text form).
struct DetailRow {
    const char *element;
    const char *field;
    bool value_rules;
};

const DetailRow kDetails[] = {
    {"abort", "aborted", false},
    {"pass", "passed", false},
    {"passx", "passx", false},
    {"fail", "failed", false},
    {"block", "blocked", false},
    {"skip", "skipped", false},
    {"error", "errored", false},
    {"never_ran", "never_ran", true},
    {"unknown", "unknown", true},
    {"total", "total", false},
    {"success_rate", "success_rate", false},
};

// The summary-only shape: each field under its own name, by the value rules.
const char *const kResultsOnly[] = {"aborted",   "passed",  "passx",       "failed",
                                    "blocked",   "skipped", "errored",     "unknown",
                                    "never_ran", "total",   "success_rate"};

// The counter base is constructed first; the counters then start at 0
// whatever the base gave them.
void init_summary(nb::handle self) {
    static const kelvo::FieldRows &counters = []() -> const kelvo::FieldRows & {
        kelvo::FieldRows rows;
        for (const char *name : kCounters) rows.push_back(kelvo::fixed(name, nb::int_(0)));
        return kelvo::kept_rows(std::move(rows));
    }();
    kelvo::field(globals("ResultCounter"), "__init__")(self);
    kelvo::start_fields(self, counters);
}

void set_summary_args(nb::handle self, nb::kwargs kwargs) {
    kelvo::validated_set_args(self, summary_args, kwargs);
}

void render_details(nb::handle self, kelvo_sink *sink) {
    kelvo::emit_element_start(sink, self);
    for (const DetailRow &row : kDetails) {
        nb::object value = nb::getattr(self, row.field);
        nb::str text = row.value_rules ? kelvo::value_text(self, value) : kelvo::text_form(value);
        kelvo::emit_simple(sink, nb::str(row.element), text);
    }
    kelvo::emit_end(sink);
}

void render_results_only(nb::handle self, kelvo_sink *sink) {
    for (const char *name : kResultsOnly)
        kelvo::emit_simple(sink, nb::str(name), kelvo::value_text(self, nb::getattr(self, name)));
}

void generate_resultsonly_dom(nb::handle self, nb::handle parent) {
    kelvo::render_into_etree(parent, self, &render_results_only);
}

nb::object make_args() {
    nb::list text_or_int = kelvo::kinds({kelvo::builtin_kind("str"), kelvo::builtin_kind("int")});
    nb::list rows;
    for (const char *name : {"aborted", "passed", "passx", "failed", "blocked", "skipped",
                             "errored", "never_ran", "unknown"})
        rows.append(kelvo::row(name, false, text_or_int));
    return rows;
}

}  // namespace

// Module summary: the class Summary (bases KelvoNode and ResultCounter,
// class-level tag, no-argument constructor, validating set_args, the details
// shape as generate_dom and the summary-only shape as generate_resultsonly_dom).
NB_MODULE(summary, m) {
    globals.bind(m);
    kelvo::param_checker();
    nb::object counter = kelvo::import_attr("velmora.results.counter", "ResultCounter");
    m.attr("ResultCounter") = counter;
    summary_args = make_args().release();

    kelvo::ClassBuilder builder("Summary", "velmora.kelvo.results.summary",
                                nb::make_tuple(kelvo::kelvonode_class(), counter));
    builder.attr("__doc__", nb::str("The result counters of a testsuite or a test script."))
        .attr("tag", nb::str("summary"))
        .method("set_args", &set_summary_args)
        .method("generate_resultsonly_dom", &generate_resultsonly_dom, nb::arg("parent").none());
    kelvo::with_constructor<&init_summary>(kelvo::with_renderer<&render_details>(builder).build(m));
}
