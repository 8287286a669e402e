// The table of context kinds.
#include "requests/kinds.h"

#include "kelvo/vocabularies.h"
#include "requests/info_keys.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>

namespace tavdriver {

namespace {

// --- Keys that several kinds share -----------------------------------------

const std::vector<Key> kWithResult = keys(kIdentity, {result_key(true)});
const std::vector<Key> kReadingResult = keys(kIdentity, {result_key(false)});
// A test's or section's module and script path, which a start checks and no
// element keeps.
constexpr Key kModuleKey = optional("module");
constexpr Key kPathKey = optional("path");
// The log file that a start opens for its context, a text, which no element
// stores as it came (the element starts its log file from it): a start that
// may go without one takes it optional, and some handler sections' starts
// read it unchecked.
constexpr Key kLogfileKey = required("logfilepath");
const std::vector<Key> kWithLogfile = keys(kIdentity, {as_optional(kLogfileKey)});
// A handler section's name, which the section keeps as it came: checked as
// text by most starts, read unchecked by some.
constexpr Key kHandlerName = narrowed_key("name", kHandlerSectionParameters, "str", true);
const std::vector<Key> kNamedHandler = keys(kIdentity, {kHandlerName, as_optional(kLogfileKey)});
const std::vector<Key> kCommonStart =
    keys({kLogfileKey}, kIdentity,
         {optional("name"), kModuleKey, element_key("description", kTrialSegment), kPathKey});
const std::vector<Key> kCleanupStart =
    keys({kLogfileKey}, kIdentity,
         {element_key("extra", kTrialSegment), element_key("description", kTrialSegment)});
// A stop that checks only the pid and reads the host all the same.
const std::vector<Key> kPidThenHost = {kPid, read_only(kClienthost, true)};
const std::vector<Key> kHostPid = {kClienthost, kPid};
// Handler-section starts that read their keys without checks.
const std::vector<Key> kLogfileThenName = keys(kWithLogfile, {read_only(kHandlerName, true)});
const std::vector<Key> kNameAndLogRead =
    keys(kIdentity, {read_only(kHandlerName, true), read_only(kLogfileKey, true)});
const std::vector<Key> kAllRead =
    keys(kIdentityRead, {read_only(kHandlerName, true), read_only(kLogfileKey, true)});

// The key of a new element's id: text, since its container finds it by its
// id and the job's answers (the results map, the reports, lookups by id) name
// it by it. The checks let a present nil pass; the start road refuses it as
// any other value that is not text.
constexpr Key id_key(const char *name) {
    return {.name = name, .required = true, .element_id = true};
}
// The same for an id whose kind `element` declares: the new element, as a
// key of its own, or the adder of its container, which checks it.
constexpr Key id_key(const char *name, const Declarer &element) {
    Key key = element_key(name, element, true);
    key.element_id = true;
    return key;
}

// What becomes of the other keys of a start that hands its struct to the new element.
constexpr const char *kToElement = "The whole struct goes to the new element, which takes the "
                                   "keys it knows.";

// A start or stop request of a kind, logged or not.
RequestRow logged(const char *name, const char *summary, std::vector<Key> keys,
                  const char *others = kOthersIgnored) {
    return {.name = name, .logged = Logged::yes, .summary = summary, .keys = std::move(keys),
            .others = others};
}
RequestRow unlogged(const char *name, const char *summary, std::vector<Key> keys) {
    RequestRow row = logged(name, summary, std::move(keys));
    row.logged = Logged::no;
    return row;
}

// --- Parent tests of sections ------------------------------------------------

// A section that shared parts may open in: a common section.
bool shared_part_parent(nb::handle section) {
    return kelvo::is_listed(nb::getattr(globals("SharedPart"), "valid_parents"),
                            section.attr("get_tag")());
}

// A section that steps may open in: any but a common section.
bool step_parent(nb::handle section) {
    return !kelvo::is_listed(nb::getattr(globals("TrialSegment"), "common_section_tags"),
                             nb::getattr(section, "tag"));
}

// --- Rows of the kinds with many siblings ------------------------------------

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// `verb`_`tag`, in lower case: the name of a request of the kind of that tag.
const char *request_name(const char *verb, const char *tag) {
    return kept(lowered(std::string(verb) + "_" + tag));
}

// Where a handler section opens, in its start's summary, by its parent's class.
const char *place_words(const char *parent) {
    static const std::map<std::string, const char *> places = {
        {"TestSuite", "the testsuite"},
        {"TestScript", "the test script"},
        {"TrialOutcome", "the testcase"},
        {"CoreTrialOutcome", "a testcase or subtest"},
    };
    return places.at(parent);
}

// The kind of a handler section: its requests are named after its tag, and
// summed up in `words` ("Opens a setup handler section in the testsuite.";
// "the ... of" where its parent keeps a single one).
ContextKind handler_section(kelvo::Handler section, const char *words, const char *parent,
                            std::vector<Key> start_keys, std::vector<Key> stop_keys,
                            HandlerPlace place = {}) {
    const kelvo::HandlerSection &row = kelvo::handler_section(section);
    std::string opens = place.single_slot ? std::string("Opens the ") + words +
                                                " handler section of " + place_words(parent)
                                          : std::string("Opens a ") + words +
                                                " handler section in " + place_words(parent);
    place.kept_in = row.kept_in;
    return {.cls = "InfraHandlerSection", .tags = {row.tag},
            .start = logged(request_name("start", row.tag), kept(opens + "."),
                            std::move(start_keys)),
            .stop = logged(request_name("stop", row.tag),
                           kept(std::string("Closes the ") + words + " handler section."),
                           std::move(stop_keys)),
            .opened_by = Road::handler_section, .closed_by = Road::handler_section,
            .parents = {.classes = {parent}}, .handler = place, .leaf = true,
            .teardown = Teardown::handler_section};
}

// The kind of a common section, whose requests are named after its tag and
// summed up in its words: "commonSetup", "Opens the test script's common
// setup section."
ContextKind common_section(kelvo::Common section, std::vector<Key> start_keys,
                           std::vector<Key> stop_keys, ContextKind kind) {
    const char *tag = kelvo::common_tag(section);
    const std::string prefix = "common";
    if (std::string(tag).rfind(prefix, 0) != 0)
        throw std::logic_error(std::string("the common section tag ") + tag +
                               " does not begin with \"common\"");
    std::string words = lowered(tag + prefix.size());
    kind.start = logged(request_name("start", tag),
                        kept("Opens the test script's common " + words + " section."),
                        std::move(start_keys), kToElement);
    kind.stop = logged(request_name("stop", tag), kept("Closes the common " + words + " section."),
                       std::move(stop_keys));
    kind.cls = "TrialSegment";
    kind.tags = {tag};
    kind.opened_by = kind.closed_by = Road::common_section;
    kind.parents = {.classes = {"TestScript"}};
    kind.common = true;
    return kind;
}

// "A, B, C or D": the tags of the common sections among `kinds`.
std::string common_tags(const std::vector<ContextKind> &kinds) {
    std::vector<const char *> tags;
    for (const ContextKind &kind : kinds)
        if (kind.common) tags.push_back(kind.tags[0]);
    std::string text;
    for (size_t i = 0; i < tags.size(); ++i)
        text += std::string(i == 0 ? "" : i + 1 == tags.size() ? " or " : ", ") + tags[i];
    return text;
}

// What a start of the kind does where the context holds its element already,
// and where its container's add refuses it; empty when nothing such exists.
std::string start_refusals(const ContextKind &kind, const std::vector<ContextKind> &kinds) {
    const std::string kept = " is an invalid request that opens nothing and ends no client";
    switch (kind.opened_by) {
    case Road::own: return "";
    case Road::handler_section:
        return "A start whose name a handler section of this kind in the context bears "
               "already" + kept + ".";
    case Road::common_section:
        return "A start in a test script that holds the section already" + kept +
               "; the section takes the new values.";
    case Road::container: break;
    }
    const char *id = kind.start.element_id_key();
    std::string held = std::string("A start whose ") + id + " the context holds already";
    std::string text = held +
                       (kind.container.on_duplicate == OnDuplicate::warning_only
                            ? " is only logged, and opens nothing"
                            : kept) +
                       "; that element takes the new values.";
    if (kind.container.add_may_refuse)
        text += std::string(" In a TestScript only a common section opens, its tag as ") +
                id + " (" + common_tags(kinds) + "); any other " + id +
                " there is an invalid start too.";
    return text;
}

// A start whose `name` defaults to the element's id: the start road puts
// the id in for an absent name, and the help says so.
void name_after_id(RequestRow &start) {
    static std::deque<Computed> defaults;
    const Computed &id = defaults.emplace_back(
        Computed{.words = kept(std::string("the ") + start.element_id_key()),
                 .value = [](Request &request) { return request.element_id(); }});
    for (Key &key : start.keys)
        if (std::string(key.name) == "name") key.computed = &id;
}

// A shared part without a path of its own logs into its section's file: the
// current context's when it starts.
const Computed kSectionLogFile = {
    .words = "the section's log file", .value = [](Request &request) -> nb::object {
        return nb::getattr(nb::getattr(request.current(), "logfile"), "filepath");
    }};

// The kind's start and stop rows tell the contexts that its roads test, and
// what else the context decides.
std::vector<ContextKind> with_needs(std::vector<ContextKind> kinds) {
    for (ContextKind &kind : kinds) {
        Needs &start = kind.start.needs;
        start.classes = kind.parents.classes;
        start.refusal = Refusal::by_road;
        start.section = kind.parents.section_words;
        start.none_open = kind.parents.classes.empty();
        start.also = start_refusals(kind, kinds);
        if (const char *again = kind.once.words) {
            if (!start.also.empty()) start.also += ' ';
            start.also += again;
        }
        if (kind.container.name_defaults_to_id) name_after_id(kind.start);
        if (kind.closed_by == Road::container)
            kind.stop.needs = {.classes = {kind.cls}, .refusal = Refusal::by_road, .closes = true};
        else
            kind.stop.needs = {.refusal = Refusal::by_road, .tag = kind.tags[0]};
    }
    return kinds;
}

// A testcase, subtest or section closes with the result sent and its log file.
constexpr Closing kClosingWithResult = {.result = StopResult::set_result, .logfile = true};

}  // namespace

const char *kept(std::string text) {
    static std::deque<std::string> texts;
    return texts.emplace_back(std::move(text)).c_str();
}

const std::vector<ContextKind> &context_kinds() {
    using kelvo::Common;
    using kelvo::Handler;
    static const std::vector<ContextKind> kinds = with_needs({
        {.cls = "TestSuite", .tags = {"testsuite"},
         .start = logged("start_testsuite", "Opens the job's testsuite.",
                         keys({handed_on_key(InfoKey::suite_name, true),
                               handed_on_key(InfoKey::suite_submitter, true),
                               handed_on_key(InfoKey::suite_user, true),
                               element_key("archivefile", kTestSuite, true)},
                              kIdentity)),
         .stop = logged("stop_testsuite", "Closes the testsuite, the caller's current context.",
                        kIdentity),
         .own_start = &context_starts::start_testsuite, .closing = {.pop_first = true},
         .once = {.held = &context_starts::named_testsuite,
                  .operation = " start testsuite already exists",
                  .words = "A second testsuite, even once the first is stopped, is an invalid "
                           "request that opens nothing and ends no client."},
         .rank = 1},
        {.cls = "BatchRun", .tags = {"batchrun"},
         .start = logged("start_batchrun", "Opens the job execution in the testsuite.", kIdentity),
         .stop = logged("stop_batchrun",
                        "Closes the job execution; num_tasks weighs the testsuite's summary.",
                        keys(kIdentity, {read("num_tasks", "number")})),
         .own_start = &context_starts::start_batchrun, .parents = {.classes = {"TestSuite"}},
         .closing = {.pop_first = true, .before_stop = &context_starts::weigh_batchrun},
         .once = {.held = &context_starts::started_batchrun, .again = Again::nil,
                  .words = "Once the job execution has started, a start answers nil and opens "
                           "nothing."},
         .rank = 2},
        {.cls = "TestScript", .tags = {"testscript"},
         .start = logged("start_testscript", "Opens a test script in the job execution.",
                         keys(kIdentity, {kLogfileKey,
                                          defaulted("taskid", kTestScript, ""),
                                          defaulted("logging", "")})),
         .stop = logged("stop_testscript", "Closes the test script, the caller's current context.",
                        kIdentity),
         .own_start = &context_starts::start_testscript, .parents = {.classes = {"BatchRun"}},
         .rank = 3},
        {.cls = "TrialOutcome", .tags = {"testcase"},
         .start = logged("start_testcase", "Opens a testcase in the caller's test script.",
                         keys({id_key("tcid", kTestcaseAdder), kLogfileKey}, kIdentity,
                              {element_key("variance", kInitInfo), element_key("name", kInitInfo),
                               element_key("xref", kInitInfo), element_key("id", kInitInfo),
                               element_key("description", kInitInfo)}),
                         kToElement),
         .stop = logged("stop_testcase", "Closes the testcase, with the result sent, if any.",
                        kReadingResult),
         .opened_by = Road::container, .parents = {.classes = {"TestScript"}},
         .container = {.lookup = "get_testcase", .add = "add_testcase",
                       .name_defaults_to_id = true},
         .closing = kClosingWithResult, .rank = 4},
        {.cls = "ChildTrialOutcome", .tags = {"subtest"},
         .start = logged("start_subtest", "Opens a subtest in the caller's testcase.",
                         keys({id_key("subtcid", kSubtestAdder)}, kIdentity,
                              {kLogfileKey, element_key("variance", kInitInfo),
                               element_key("name", kInitInfo), element_key("xref", kInitInfo),
                               element_key("id", kInitInfo), kModuleKey,
                               element_key("description", kInitInfo), kPathKey}),
                         kToElement),
         .stop = logged("stop_subtest", "Closes the subtest, with the result sent, if any.",
                        kReadingResult),
         .opened_by = Road::container, .parents = {.classes = {"TrialOutcome"}},
         .container = {.lookup = "get_subtest", .add = "add_subtest",
                       .name_defaults_to_id = true, .on_duplicate = OnDuplicate::warning_only},
         .closing = kClosingWithResult, .rank = 5},
        // Setup and cleanup sections of testcases close like any section.
        {.cls = "TrialSegment", .tags = {"section", "setup", "cleanup"},
         .start = logged("start_trialsegment", "Opens a section in a testcase or test script.",
                         keys({id_key("sectionid"), kLogfileKey}, kIdentity,
                              {element_key("extra", kTrialSegment),
                               element_key("description", kTrialSegment)}),
                         kToElement),
         .stop = logged("stop_trialsegment", "Closes the section, with the result sent, if any.",
                        kWithResult),
         .opened_by = Road::container, .parents = {.classes = {"CoreTrialOutcome", "TestScript"}},
         .container = {.lookup = "get_trialsegment",
                       .add = "add_trialsegment", .add_may_refuse = true},
         .closing = kClosingWithResult, .rank = 6},
        // A common section: its tag, the keys of its start and of its stop, and its facts.
        common_section(Common::setup, kCommonStart, kWithResult,
                       {.description_as_attribute = true, .counted = true}),
        common_section(Common::verify, kCommonStart, kReadingResult, {.counted = true}),
        common_section(Common::modify, kCommonStart, kReadingResult, {}),
        common_section(Common::cleanup, kCleanupStart, kReadingResult,
                       {.counted = true}),
        // A shared part without a path of its own logs into its section's file.
        {.cls = "SharedPart", .tags = {"subSection"},
         .start = logged("start_sharedpart", "Opens a shared part in a common section.",
                         keys(kIdentity,
                              {as_optional(kLogfileKey, &kSectionLogFile),
                               element_key("variance", kInitInfo), id_key("name", kSharedPart),
                               element_key("xref", kSharedPart), element_key("id", kSharedPart),
                               kModuleKey, element_key("description", kSharedPart), kPathKey}),
                         kToElement),
         .stop = logged("stop_sharedpart", "Closes the shared part, with the result sent, if any.",
                        kWithResult),
         .opened_by = Road::container,
         .parents = {.classes = {"TrialSegment"}, .section_test = &shared_part_parent,
                     .section_words = "it is a common section"},
         .container = {.lookup = "get_sharedpart", .add = "add_sharedpart",
                       .parent_before_logfile = true},
         .closing = kClosingWithResult, .rank = 7},
        // A step keeps the result sent with its stop as it was sent, uncounted.
        {.cls = "TrialStage", .tags = {"step"},
         .start = logged("start_trialstage", "Opens a step in a section, a shared part or a step.",
                         keys({id_key("id", kTrialStage), element_key("index", kTrialStage, true),
                               kLogfileKey, element_key("name", kTrialStage, true),
                               element_key("continue_", kTrialStage, true)},
                              kIdentityRead),
                         kToElement),
         .stop = logged("stop_trialstage",
                        "Closes the step; it keeps the result sent as it was sent.",
                        kReadingResult),
         .opened_by = Road::container,
         .parents = {.classes = {"TrialSegment", "SharedPart", "TrialStage"},
                     .section_test = &step_parent,
                     .section_words = "it is not a common section"},
         .container = {.lookup = "get_trialstage", .add = "add_trialstage"},
         .closing = {.result = StopResult::own_element, .logfile = true},
         .teardown = Teardown::left_open},
        {.cls = "TavHandler", .tags = {"tavhandler"},
         .start = logged("start_tavhandler",
                         "Opens a harness handler in a testcase, subtest or section.",
                         keys(kIdentity, {element_key("name", kTavHandler, true),
                                          element_key("condition", kTavHandler)})),
         .stop = logged("stop_tavhandler", "Closes the harness handler.", kIdentity),
         .own_start = &handler_sections::start_tavhandler,
         .parents = {.classes = {"CoreTrialOutcome", "TrialSegment"}}, .leaf = true},
        // A handler section: its tag, the words of its summaries, its parent, the keys
        // of its start and of its stop, and its place in the parent.
        handler_section(Handler::setup, "setup", "TestSuite", kLogfileThenName, kPidThenHost),
        handler_section(Handler::prerun, "pre-run", "TestSuite", kNamedHandler, kHostPid),
        handler_section(Handler::postrun, "post-run", "TestSuite", kNameAndLogRead, kHostPid),
        handler_section(Handler::report, "report", "TestSuite", kNamedHandler, kHostPid,
                        {.single_slot = true}),
        handler_section(Handler::pretest, "pre-test", "TestScript", kNamedHandler, kHostPid),
        handler_section(Handler::posttest, "post-test", "TestScript", kNamedHandler, kIdentity),
        handler_section(Handler::pretestcase, "pre-testcase", "TrialOutcome", kNamedHandler,
                        kIdentity),
        handler_section(Handler::posttestcase, "post-testcase", "TrialOutcome", kAllRead,
                        kPidThenHost),
        handler_section(Handler::trialoutcome, "testcase", "CoreTrialOutcome", kNamedHandler,
                        kPidThenHost),
        {.cls = "Clean", .tags = {"clean"},
         .start = unlogged("start_clean", "Opens the testsuite's clean phase.", kWithLogfile),
         .stop = unlogged("stop_clean", "Closes the clean phase.", kWithLogfile),
         .own_start = &handler_sections::start_clean, .parents = {.classes = {"TestSuite"}},
         .once = {.held = &handler_sections::held_clean, .again = Again::invalid_start,
                  .logged = "Clean already exists. Only 1 clean is permitted.",
                  .words = "A start in a testsuite that holds a clean phase already, even a "
                           "stopped one, is an invalid start too, which in strict mode ends the "
                           "client."},
         .leaf = true},
    });
    return kinds;
}

const ContextKind &context_kind(const char *cls) {
    for (const ContextKind &kind : context_kinds())
        if (std::string(kind.cls) == cls) return kind;
    throw std::logic_error(std::string("no context kind has the class ") + cls);
}

bool accepts_parent(const ContextKind &kind, nb::handle ctx) {
    if (kind.parents.classes.empty()) return ctx.is_none();
    for (const char *cls : kind.parents.classes) {
        if (!is_a(ctx, cls)) continue;
        return !kind.parents.section_test || !is_a(ctx, "TrialSegment") ||
               kind.parents.section_test(ctx);
    }
    return false;
}

nb::list ranked_classes() {
    std::vector<const ContextKind *> ranked;
    for (const ContextKind &kind : context_kinds())
        if (kind.rank > 0) ranked.push_back(&kind);
    std::sort(ranked.begin(), ranked.end(),
              [](const ContextKind *a, const ContextKind *b) { return a->rank < b->rank; });
    nb::list classes;
    classes.append(nb::none());
    for (const ContextKind *kind : ranked) classes.append(globals(kind->cls));
    return classes;
}

const std::vector<const ContextKind *> &common_kinds() {
    static const std::vector<const ContextKind *> common = [] {
        std::vector<const ContextKind *> rows;
        for (const ContextKind &kind : context_kinds())
            if (kind.common) rows.push_back(&kind);
        return rows;
    }();
    return common;
}

void check_common_sections() {
    nb::list tags;
    for (const ContextKind *kind : common_kinds()) tags.append(kind->tags[0]);
    nb::object accepted = kelvo::import_attr("velmora.kelvo.testscript", "COMMON_SECTIONS");
    if (!nb::tuple(tags).equal(accepted))
        throw std::logic_error("the driver's common sections differ from the test script's");
}

}  // namespace tavdriver
