// TrialOutcome: the testcase element, with its subtests and pre- and post-testcase handlers.
#include "testmembers.h"

namespace nb = nanobind;

namespace {

kelvo::ModuleGlobals globals;

// The argument table of add_subtest, made at module load: the subtest's id,
// then keys of its init information, checked as that declares them.
nb::handle add_subtest_table;

// The fields that a testcase adds to those of every test, in their order,
// and where its handler lists and subtests show among the test's children.
std::vector<kelvo::Member> testcase_rows() {
    return {
        kelvo::tag_row("testcase"),
        {.name = kelvo::handler_section(kelvo::Handler::pretestcase).kept_in,
         .make = kelvo::empty_list(),
         .shown_after = ""},
        {.name = "subtests", .make = kelvo::empty_list(), .shown_after = "sections"},
        {.name = kelvo::handler_section(kelvo::Handler::posttestcase).kept_in,
         .make = kelvo::empty_list(),
         .shown_after = "runtime"},
    };
}

void start(const kelvo::Members &members, nb::handle self, const kelvo::Given &given) {
    testmembers::start_test(globals, members, self, given.values[0], "tc");
    nb::handle fields = given.named.dict;
    kelvo::hand_on(self, fields.is_valid() ? fields : nb::handle(nb::dict()));
}

nb::object test_id(nb::handle test) { return test.attr("_test_id")(); }

nb::object get_subtest(nb::handle self, nb::handle id) {
    return kelvo::first_match(kelvo::field(self, "subtests"), id, &test_id);
}

// The testcase's container (its test script, once the driver has set the
// parent) is told of each new subtest when it indexes them, so that it finds
// subtests by id without walking all its testcases.
void report_to_container(nb::handle self, nb::handle subtest) {
    nb::object added = nb::getattr(self.attr("get_parent")(), "_subtest_added", nb::none());
    if (!added.is_none()) added(subtest);
}

nb::object add_subtest(nb::handle self, nb::kwargs fields) {
    kelvo::validate(globals("ParamChecker"), add_subtest_table, fields);
    nb::object subtest = globals("ChildTrialOutcome")(fields["subtcid"]);
    kelvo::hand_on(subtest, fields);
    kelvo::field(self, "subtests").attr("append")(subtest);
    report_to_container(self, subtest);
    return subtest;
}

bool is_last_subtest_closed(nb::handle self) {
    return kelvo::last_is_stopped(kelvo::field(self, "subtests"));
}

}  // namespace

// Module trialoutcome: binds CoreTrialOutcome, ChildTrialOutcome,
// ParamChecker and log_it, and defines the class TrialOutcome (child order,
// handler kinds, constructor, get_subtest, add_subtest,
// is_last_subtest_closed; text form "Testcase(id=...)").
KELVO_MODULE(trialoutcome, m) {
    kelvo::bind_globals(m, globals,
                        {"CoreTrialOutcome", "ChildTrialOutcome", "ParamChecker", "log_it"});

    add_subtest_table =
        kelvo::declared_table({kelvo::required("subtcid", kelvo::builtin_kind("str"))},
                              kelvo::shared_global("InitInfo"), {"variance", "name", "xref", "id"});
    std::vector<kelvo::Member> inherited = testmembers::rows(globals);
    nb::object handler_lists =
        testmembers::handler_lists(kelvo::joined({inherited, testcase_rows()}));
    kelvo::define_element(m,
                          {.name = "TrialOutcome",
                           .doc = "The testcase element of a test script.",
                           .rows = testcase_rows(),
                           .params = {{"tcid", nb::object()}},
                           .takes = kelvo::Takes::keywords,
                           .construct = &start,
                           .bases = nb::make_tuple(m.attr("CoreTrialOutcome")),
                           .inherited = std::move(inherited)},
                          [&](kelvo::ClassBuilder &cls) {
                              cls.attr("_handler_lists", handler_lists)
                                  .attr("_label", nb::str("Testcase"))
                                  .method("get_subtest", &get_subtest, nb::arg("id").none())
                                  .method("add_subtest", &add_subtest, nb::arg("fields"))
                                  .method("is_last_subtest_closed", &is_last_subtest_closed);
                          });
}
