// TrialOutcome: the testcase element, with its subtests and pre- and post-testcase handlers.
#include "testmembers.h"

#include "kelvo/held.h"

namespace nb = nanobind;

namespace {

kelvo::ModuleGlobals globals;

// The keys of add_subtest, made at module load: the subtest's id, then keys
// of its init information, checked as that declares them.
const kelvo::Members *subtest_keys;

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

// Where the testcase's subtests stand by id, kept by add_subtest in a
// hidden field made with the first subtest: (the subtests list that it
// covers, how many subtests that list held then, {id: the position of the
// first subtest of that id}). A start request asks for its id before it
// adds a subtest, so that a walk would make a testcase's subtests cost their
// number squared. A list that Python code replaced, or whose length it
// changed, is walked, and indexed again by the next add_subtest.
const char *const kIndexField = "_subtest_index";
enum IndexPart : Py_ssize_t { kCovered, kCount, kById, kParts };

// The subtests held by `subtests` when it is a list; -1 otherwise.
Py_ssize_t listed(nb::handle subtests) {
    return PyList_CheckExact(subtests.ptr()) ? PyList_GET_SIZE(subtests.ptr()) : -1;
}

// The id index of `subtests` as the list stands; null when none covers it.
nb::object covering_index(nb::handle self, nb::handle subtests, Py_ssize_t count) {
    nb::object index = nb::getattr(self, kIndexField, nb::none());
    if (count < 0 || !PyTuple_CheckExact(index.ptr()) || PyTuple_GET_SIZE(index.ptr()) != kParts)
        return {};
    nb::handle covered = PyTuple_GET_ITEM(index.ptr(), kCovered);
    nb::handle indexed = PyTuple_GET_ITEM(index.ptr(), kCount);
    nb::handle by_id = PyTuple_GET_ITEM(index.ptr(), kById);
    if (!covered.is(subtests) || !PyLong_CheckExact(indexed.ptr()) ||
        PyLong_AsSsize_t(indexed.ptr()) != count || !PyDict_CheckExact(by_id.ptr()))
        return {};
    return nb::borrow(by_id);
}

// Notes the subtest at `position` under its id, unless an earlier subtest
// holds that id; false when it has no id to index by.
bool note(nb::handle by_id, nb::handle subtest, Py_ssize_t position) {
    try {
        by_id.attr("setdefault")(test_id(subtest), position);
        return true;
    } catch (nb::python_error &) {
        return false;
    }
}

bool note_all(nb::handle by_id, nb::handle subtests) {
    Py_ssize_t position = 0;
    for (nb::handle subtest : kelvo::ListWalk(subtests))
        if (!note(by_id, subtest, position++)) return false;
    return true;
}

// Notes the subtest just appended in the index that covered the list
// before, else indexes the list anew. A list that changed meanwhile, or a
// subtest without an id to index by, leaves no index.
void index_added(nb::handle self, nb::handle subtest) {
    nb::object subtests = kelvo::field(self, "subtests");
    Py_ssize_t count = listed(subtests);
    nb::object by_id = covering_index(self, subtests, count - 1);
    bool indexed;
    if (by_id.is_valid() && count > 0 && PyList_GET_ITEM(subtests.ptr(), count - 1) == subtest.ptr()) {
        indexed = note(by_id, subtest, count - 1);
    } else {
        by_id = nb::dict();
        indexed = count >= 0 && note_all(by_id, subtests);
    }
    bool kept = indexed && listed(subtests) == count;
    kelvo::set_field(self, kIndexField,
                     kept ? nb::object(nb::make_tuple(subtests, count, by_id)) : nb::none());
}

// The subtest at the position that the index holds for `id`, when it still
// has that id; none when the index holds no position for it; null when the
// index cannot tell.
nb::object indexed_subtest(nb::handle by_id, nb::handle subtests, nb::handle id) {
    nb::object position;
    try {
        position = kelvo::dict_item(by_id, id);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_TypeError)) throw;
        return {};  // an unhashable id: only a walk compares it
    }
    if (!position.is_valid()) return nb::none();
    Py_ssize_t at = PyLong_CheckExact(position.ptr()) ? PyLong_AsSsize_t(position.ptr()) : -1;
    if (at < 0 || at >= listed(subtests)) {
        PyErr_Clear();  // a position beyond what a list holds
        return {};
    }
    nb::object subtest = nb::borrow(PyList_GET_ITEM(subtests.ptr(), at));
    return test_id(subtest).equal(id) ? subtest : nb::object();
}

// The first subtest whose id equals `id`: by the index while it covers the
// list and the subtest that it points to still has that id, else by a walk.
nb::object get_subtest(nb::handle self, nb::handle id) {
    nb::object subtests = kelvo::field(self, "subtests");
    if (nb::object by_id = covering_index(self, subtests, listed(subtests)); by_id.is_valid())
        if (nb::object found = indexed_subtest(by_id, subtests, id); found.is_valid())
            return found;
    return kelvo::first_match(subtests, id, &test_id);
}

// The testcase's container (its test script, once the driver has set the
// parent) is told of each new subtest when it indexes them, so that it finds
// subtests by id without walking all its testcases.
void report_to_container(nb::handle self, nb::handle subtest) {
    nb::object added = nb::getattr(self.attr("get_parent")(), "_subtest_added", nb::none());
    if (!added.is_none()) added(subtest);
}

nb::object add_subtest(nb::handle self, nb::kwargs fields) {
    kelvo::CallFields call(fields);
    subtest_keys->check_keys(call.dict());
    nb::object subtest = globals("ChildTrialOutcome")(kelvo::kwarg(call.dict(), "subtcid"));
    kelvo::hand_on(subtest, call.handed());
    kelvo::field(self, "subtests").attr("append")(subtest);
    index_added(self, subtest);
    report_to_container(self, subtest);
    return subtest;
}

bool is_last_subtest_closed(nb::handle self) {
    return kelvo::last_is_stopped(kelvo::field(self, "subtests"));
}

}  // namespace

// Module trialoutcome: binds CoreTrialOutcome, ChildTrialOutcome,
// ParamChecker and log_it, and defines the class TrialOutcome (child order,
// handler kinds, constructor, get_subtest, add_subtest and the table of its
// keys, is_last_subtest_closed; text form "Testcase(id=...)").
KELVO_MODULE(trialoutcome, m) {
    kelvo::bind_globals(m, globals,
                        {"CoreTrialOutcome", "ChildTrialOutcome", "ParamChecker", "log_it"});

    subtest_keys = &kelvo::kept_members(
        kelvo::joined({{kelvo::id_key("subtcid")},
                       kelvo::keys_of(kelvo::shared_global("InitInfo"),
                                      {"variance", "name", "xref", "id"})}),
        m);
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
                                  .attr("add_subtest_keys",
                                        nb::tuple(subtest_keys->table(nb::handle())))
                                  .method("is_last_subtest_closed", &is_last_subtest_closed);
                          });
}
