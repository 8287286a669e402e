"""What a user learns from the server about a request: its signature, its
summary and the keys of its struct, each with its type, whether it is
required, its default and whether the request checks it or only reads it;
asked over the wire (system.methodHelp) or of the client's method (help()).
The help is proved against what each request does: the keys its handler
reads on its main path, and what it does when a key is missing."""
import copy
import logging
import pathlib
import pydoc
import re
import xml.etree.ElementTree as ET
import xmlrpc.client

import pytest

from velmora.kelvo import tavdriver
from velmora.kelvo.client import TavClient
from velmora.kelvo.exceptions.kelvo_faults import InvalidOperationError, UnknownClientError
from velmora.kelvo.tavdriver import TavDriver
from velmora.kelvo.testscript import COMMON_SECTIONS

START_TESTCASE_KEYS = ["tcid: str, required, checked", "logfilepath: str, required, checked",
                       "variance: str, optional, checked", "xref: dict, optional, checked",
                       "description: str, optional, checked",
                       "name: str, optional, default the tcid, checked"]


def wire_help(request, name):
    return request.getfixturevalue("served").system.methodHelp(name)


def client_help(request, name):
    return pydoc.getdoc(getattr(TavClient, name))


@pytest.mark.parametrize("read_help", [wire_help, client_help], ids=["methodHelp", "TavClient"])
def test_the_help_of_a_request_lists_the_keys_of_its_struct(request, read_help):
    lines = read_help(request, "start_testcase").splitlines()
    assert "start_testcase(struct)" in lines
    assert "Opens a testcase in the caller's test script." in lines
    assert [key for key in START_TESTCASE_KEYS if f"  {key}" not in lines] == []
    assert "The whole struct goes to the new element, which takes the keys it knows." in lines


KEY_LINE = re.compile(r"  (\w+): ([\w ]+?), (required|optional|required when the current "
                      r"context has the field \w+)(?:, default .+)?, (checked|read)$")


def declared_keys(name):
    """{key: required} of the request's help; a key required under a condition
    counts as required, as it is on each request's main path."""
    return {match[1]: match[3].startswith("required")
            for match in map(KEY_LINE.match, TavDriver._request_help[name].splitlines())
            if match}


def is_plain(name):
    return TavDriver._request_help[name].startswith(f"{name}(") and "(struct" not in \
        TavDriver._request_help[name].splitlines()[0]


# --- Each public request's main path: the context it runs in -----------------

# The start of each context and the context it opens in.
OPENS_IN = {
    "start_testsuite": None, "start_batchrun": "start_testsuite",
    "start_testscript": "start_batchrun", "start_testcase": "start_testscript",
    "start_subtest": "start_testcase", "start_trialsegment": "start_testcase",
    "start_commonsetup": "start_testscript", "start_commonverify": "start_testscript",
    "start_commonmodify": "start_testscript", "start_commoncleanup": "start_testscript",
    "start_sharedpart": "start_commonsetup", "start_trialstage": "start_trialsegment",
    "start_tavhandler": "start_testcase", "start_clean": "start_testsuite",
    "start_setuphandler": "start_testsuite", "start_prerunhandler": "start_testsuite",
    "start_postrunhandler": "start_testsuite", "start_reporthandler": "start_testsuite",
    "start_pretesthandler": "start_testscript", "start_posttesthandler": "start_testscript",
    "start_pretestcasehandler": "start_testcase", "start_posttestcasehandler": "start_testcase",
    "start_trialoutcomehandler": "start_testcase",
}

# The context that each other request runs in: the start that opens it.
RUNS_IN = {
    "stop_open_contexts": "start_testscript", "add_testscript_tavhandler": "start_testscript",
    "set_result": "start_testcase", "get_summary": "start_testscript",
    "get_summary_detail": "start_testsuite", "get_summary_test": "start_testscript",
    "get_rerun_info": "start_testscript", "set_runinfo": "start_testcase",
    "set_initinfo": "start_testcase", "set_ancestor_initinfo": "start_subtest",
    "set_summary": "start_testscript", "set_sectiontype": "start_trialsegment",
    "generate_diagnostics_report": "start_testsuite", "generate_script_report": "start_batchrun",
    "generate_resultsdetails_dom": "start_testscript", "generate_resultsdetails": "start_testscript",
    "generate_resultssummary": "start_testscript", "generate_html_logs": "start_testsuite",
    "generate_xml_reports": "start_testscript", "generate_xunit": "start_testscript",
    "set_max": "start_testsuite", "get_tc_result": "start_testcase",
    "get_subtc_result": "start_subtest", "get_results": "start_testscript",
    "get_held_requests": "start_testscript",
    "set_raskelextra": "start_testcase", "set_raskel": "start_testsuite",
    "generate_raskel_report": "start_testscript", "generate_raskel_results": "start_testscript",
    "get_raskel_resultrecord": "start_testcase", "set_attribute": "start_testcase",
    "add_checkpoint": "start_trialsegment", "abort_testsuite": "start_testsuite",
    "set_orvo": "start_testsuite", "add_orvo_packages": "start_testsuite",
    "add_customentry": "start_testcase", "abort": "start_testcase", "pause": "start_testcase",
    "unpause": "start_testcase",
}
RUNS_IN.update((name, "start_testsuite") for name in TavDriver._requests
               if name.startswith(("enable_", "disable_")))


def context_of(name):
    """The start of the context that the request runs in, or None."""
    if name in OPENS_IN:
        return OPENS_IN[name]
    if name.startswith("stop_") and "start_" + name[5:] in OPENS_IN:
        return "start_" + name[5:]
    return RUNS_IN.get(name)


def starts_before(name):
    """The starts that open the request's context, outermost first."""
    chain, start = [], context_of(name)
    while start:
        chain.insert(0, start)
        start = OPENS_IN[start]
    return chain


# --- The values of a main path ------------------------------------------------

SAMPLE_BY_KIND = {"dict": {"value": "passed"}, "list": [], "bool": True, "int": 1, "number": 2}
# A sample of a key whose type is text or any type.
SAMPLE_BY_KEY = {
    "clienthost": "h", "pid": "1", "parenthost": "h", "parentpid": "1", "mode": "lenient",
    "type": "testcase", "post": False, "tcid": "tc1", "subtcid": "st1", "id": "s1",
}


def struct_of(name, paths, keys=None, held=False):
    """The struct (or the plain values) of the request with each declared key
    (or only `keys`) at a sample value; `held`: ids at those of HELD."""
    values = {}
    for key in declared_keys(name) if keys is None else keys:
        kind = KEY_LINE.match(next(line for line in TavDriver._request_help[name].splitlines()
                                   if line.startswith(f"  {key}:")))[2]
        values[key] = copy.deepcopy(
            paths.get(key, SAMPLE_BY_KIND.get(kind, SAMPLE_BY_KEY.get(key, key))))
    if name == "register_client":
        values.update(clienthost="h2", pid="2")
    if held:
        values.update((key, HELD[key]) for key in values.keys() & HELD.keys())
    return values


def held_testcases(driver):
    return [testcase for script in driver._kelvo.testsuite.batchrun.testscripts
            for testcase in script.testcases]


def send(driver, name, values):
    if "test" in values:  # get_raskel_resultrecord's testcase
        values["test"] = held_testcases(driver)[0]
    if is_plain(name):
        return getattr(driver, name)(**values)
    return getattr(driver, name)(values)


def detach_handlers():
    logger = logging.getLogger("velmora.kelvo")
    for handler in list(logger.handlers):
        handler.close()
        logger.removeHandler(handler)


def main_path(tmp_path, name, drop=None):
    """Runs the request on its main path in a new driver, with the key `drop`
    left out of its values; what it answers, or the error it raises."""
    where = tmp_path / (drop or "all")
    where.mkdir()
    log = where / "script.log"
    log.write_text("script log\n")
    paths = {"logfilepath": str(log), "file": str(where / "view.html"), "msg": "script"}
    driver = TavDriver(str(where / "logs"), "kelvo.log")
    try:
        driver.register_client("h", "1", "nohost", "0")
        for start in starts_before(name):
            send(driver, start, struct_of(start, paths))
        values = struct_of(name, paths)
        values.pop(drop, None)
        try:
            return send(driver, name, values), None
        except Exception as error:  # noqa: BLE001 - any failure counts
            return None, error
    finally:
        detach_handlers()


PUBLIC = sorted(TavDriver._requests)


def test_every_public_request_has_a_main_path():
    assert [name for name in PUBLIC if not name.startswith(("start_", "stop_"))
            and context_of(name) is None] == [
        "get_stack_size", "get_testsuite_info", "log_file_contains", "print_client_tree",
        "register_client", "set_mode", "test_connection"]


@pytest.mark.parametrize("name", PUBLIC)
def test_the_help_names_every_key_the_request_reads(tmp_path, name):
    """Every key that the handler asks of its struct is recorded, declared
    or not: one that the help does not name fails here, by name."""
    tavdriver._record_key_reads(True)
    try:
        _, error = main_path(tmp_path, name)
    finally:
        reads = tavdriver._record_key_reads(False)
    assert sorted(set(reads.get(name, [])) - set(declared_keys(name))) == []
    assert error is None


@pytest.mark.parametrize("name", [name for name in PUBLIC if declared_keys(name)])
def test_a_required_key_is_needed_and_an_optional_one_is_not(tmp_path, name):
    outcome = {key: main_path(tmp_path, name, drop=key)[1] is None for key in declared_keys(name)}
    assert outcome == {key: not required for key, required in declared_keys(name).items()}


# Mistyped values, each refused by the key that holds it (an inner value by
# its outer key too), before anything changes.
MISTYPED = {
    "num_tasks": ("stop_batchrun", {"num_tasks": "three"}, "'num_tasks'"),
    "generations": ("set_ancestor_initinfo", {"generations": "one"}, "'generations'"),
    "huge generations": ("set_ancestor_initinfo", {"generations": 10 ** 30}, "'generations'"),
    "result": ("set_result", {"result": "passed"}, "'result'"),
    "empty result": ("set_result", {"result": {}}, "'result.value'"),
    "result value": ("set_result", {"result": {"value": 1}}, "'result.value'"),
    "result mode": ("set_result", {"result": {"value": "passed", "mode": 2}}, "'result.mode'"),
    "stop result": ("stop_testcase", {"result": {"mode": "override"}}, "'result.value'"),
    "step result": ("stop_trialstage", {"result": {"value": 1}}, "'result.value'"),
    "custom field": ("set_raskelextra", {"extra": ["x"]}, "'extra'"),
    "package name only": ("add_orvo_packages", {"packages": ["p"]}, "packages[0] must be"),
    "package text": ("add_orvo_packages", {"packages": ["ab"]}, "packages[0] must be"),
    "package struct": ("add_orvo_packages", {"packages": [{"name": "n", "version": "v"}]},
                       "packages[0] must be"),
    "package version": ("add_orvo_packages", {"packages": [["n", 2]]},
                        "packages[0] version must be text"),
    "orvo packages": ("set_orvo", {"packages": [["a", "1", "x"]]}, "packages[0] must be"),
    "results file name": ("generate_raskel_report", {"filename": 5}, "'filename'"),
}


def driver_in(tmp_path, starts, label="job", held=False):
    """A driver whose root client has sent `starts`, with the log paths of
    its main paths; `held`: its testcases and subtests have HELD's ids."""
    where = tmp_path / label
    where.mkdir()
    log = where / "script.log"
    log.write_text("script log\n")
    paths = {"logfilepath": str(log), "file": str(where / "view.html"), "msg": "script"}
    driver = TavDriver(str(where / "logs"), "kelvo.log")
    driver.register_client("h", "1", "nohost", "0")
    for start in starts:
        send(driver, start, struct_of(start, paths, held=held))
    return driver, paths


@pytest.mark.parametrize("name, values, names", MISTYPED.values(), ids=MISTYPED.keys())
def test_a_mistyped_value_is_refused_by_its_key(tmp_path, name, values, names):
    driver, paths = driver_in(tmp_path, starts_before(name))
    before = driver.generate_resultsdetails(None)
    with pytest.raises(Exception, match=re.escape(names)):
        send(driver, name, dict(struct_of(name, paths), **values))
    assert driver.generate_resultsdetails(None) == before


@pytest.mark.parametrize("name, values, names", [MISTYPED[case] for case in (
    "num_tasks", "empty result", "custom field", "package name only")],
    ids=["num_tasks", "empty result", "custom field", "package name only"])
def test_a_mistyped_value_names_its_key_over_the_wire(served, fault_of, name, values, names):
    client = {"clienthost": "h", "pid": "1"}
    served.register_client("h", "1", "nohost", "0")
    for start in starts_before(name):
        getattr(served, start)(dict(client, **struct_of(start, {"logfilepath": "/dev/null"})))
    fault = fault_of(getattr(served, name), dict(struct_of(name, {}), **client, **values))
    assert fault.faultCode == 1
    assert names in fault.faultString


# A value of another type than the one each key's help line gives.
WRONG_VALUE = {"str": 5, "int": "one", "number": "one", "list": "x", "dict": "x", "bool": "x"}


def typed_keys():
    for name in PUBLIC:
        for line in TavDriver._request_help[name].splitlines():
            match = KEY_LINE.match(line)
            if match and match[2] in WRONG_VALUE:
                yield name, match[1], match[2]


@pytest.mark.parametrize("name, key, kind", list(typed_keys()))
def test_a_key_of_the_wrong_type_is_refused_by_its_name(tmp_path, name, key, kind):
    driver, paths = driver_in(tmp_path, starts_before(name))
    values = dict(struct_of(name, paths), **{key: WRONG_VALUE[kind]})
    with pytest.raises(Exception, match=f"'{key}'"):
        send(driver, name, values)


# --- What the help says a request does, against what it does -------------------

def test_get_stack_size_counts_the_contexts_of_every_client(tmp_path):
    assert "every registered client" in TavDriver._request_help["get_stack_size"]
    driver, paths = driver_in(tmp_path, ["start_testsuite", "start_batchrun"])
    driver.register_client("h", "2", "h", "1")
    driver.start_testscript(dict(struct_of("start_testscript", paths), pid="2"))
    assert driver.get_stack_size({}) == 3


def test_print_client_tree_prints_to_the_standard_output(tmp_path, capsys):
    assert "standard output" in TavDriver._request_help["print_client_tree"]
    driver, _ = driver_in(tmp_path, [])
    driver.print_client_tree({})
    assert "Client (h, 1" in capsys.readouterr().out


CONDITION = re.compile(r"  (\w+): .*, required when the current context has the field (\w+),")


def conditional_keys():
    for name in PUBLIC:
        for line in TavDriver._request_help[name].splitlines():
            if match := CONDITION.match(line):
                yield name, match[1], match[2]


@pytest.mark.parametrize("name, key, field", list(conditional_keys()))
def test_a_conditional_key_is_required_exactly_under_its_condition(tmp_path, name, key, field):
    for label, starts in {"suite": ["start_testsuite"],
                          "testcase": starts_before("start_testcase") + ["start_testcase"]}.items():
        driver, paths = driver_in(tmp_path, starts, label)
        holds = hasattr(driver._get_current_context("h", "1"), field)
        values = struct_of(name, paths)
        values.pop(key)
        if holds:
            with pytest.raises(Exception, match=f"'{key}'"):
                send(driver, name, values)
        else:
            send(driver, name, values)


def test_the_help_shows_the_pairs_of_a_list_and_the_keys_of_a_dict():
    assert "    packages[i]: [name, version], a pair of texts" in \
        TavDriver._request_help["add_orvo_packages"].splitlines()
    assert {"    result.value: str, required", "    result.mode: str, optional"} <= \
        set(TavDriver._request_help["set_result"].splitlines())


# --- The context each request needs, as its help says ---------------------------

# The ids of the testcase and subtest that every test script of the contexts
# below holds; a start opens a new id, any other request names these.
HELD = {"tcid": "held", "subtcid": "held_sub"}
IN_SCRIPT = starts_before("start_testcase")
HOLDING = IN_SCRIPT + ["start_testcase", "start_subtest", "stop_subtest"]
# The contexts that each request is sent in, by the root client's starts.
CONTEXTS = {
    "no context": [],
    "testsuite": ["start_testsuite"],
    "job execution": ["start_testsuite", "start_batchrun"],
    "test script": HOLDING + ["stop_testcase"],
    "common section": HOLDING + ["stop_testcase", "start_commonsetup"],
    "shared part": HOLDING + ["stop_testcase", "start_commonsetup", "start_sharedpart"],
    "pre-test handler section": HOLDING + ["stop_testcase", "start_pretesthandler"],
    "testcase": HOLDING,
    "subtest": IN_SCRIPT + ["start_testcase", "start_subtest"],
    "section": HOLDING + ["start_trialsegment"],
    "step": HOLDING + ["start_trialsegment", "start_trialstage"],
    "harness handler": HOLDING + ["start_tavhandler"],
    "testcase handler section": HOLDING + ["start_trialoutcomehandler"],
    "setup handler section": ["start_testsuite", "start_setuphandler"],
    "clean phase": ["start_testsuite", "start_clean"],
}


def probe_values(name, paths):
    return struct_of(name, paths, held=not name.startswith("start_"))


def outcome(driver, name, values):
    """What the request does: "serves" (any answer), "nil", "invalid
    request" (fault 111, the client kept and nothing opened), "invalid,
    client ended" (fault 111, the client unregistered) or "fault N"."""
    before = driver._get_current_context("h", "1")
    try:
        answer = send(driver, name, values)
    except xmlrpc.client.Fault as error:
        if not isinstance(error, InvalidOperationError):
            return f"fault {error.faultCode}"
        try:
            kept = driver._get_current_context("h", "1") is before
        except UnknownClientError:
            return "invalid, client ended"
        return "invalid request" if kept else "invalid, context changed"
    except Exception:  # noqa: BLE001 - any other error reaches a client as fault 1
        return "fault 1"
    return "nil" if answer is None else "serves"


def parents_of(ctx):
    while ctx is not None:
        yield ctx
        ctx = ctx.get_parent()


COMMON = set(COMMON_SECTIONS)
# The conditions that the help puts on a class among the accepted ones.
CONDITIONS = {"it is a common section": lambda ctx: ctx.tag in COMMON,
              "it is not a common section": lambda ctx: ctx.tag not in COMMON}

NEEDED = re.compile(r"Context: (?:(?P<subject>the caller's current context|the context generations "
                    r"levels above the caller's current context \(.*?\)) must be |closes the "
                    r"caller's current context, which must be |the caller has (?P<none>no open "
                    r"context))(?P<what>.*?); (?P<otherwise>[^.]+)\.")


def context_tested(subject, ctx):
    """The context that the help's subject names, from the current one."""
    if subject and subject.startswith("the context generations levels above"):
        return ctx.get_parent()  # the sample's generations is 1
    return ctx


def accepts(match, ctx):
    """Whether the context is one that the help's context line accepts."""
    if match["none"]:
        return ctx is None
    if ctx is None:
        return False
    what = match["what"]
    conditions = dict(re.findall(r"a (\w+) only when ([^)]+)", what))
    words = re.sub(r" \(.*?\)", "", what)
    if tag := re.fullmatch(r"a (\w+) context", words):
        return ctx.tag == tag[1]
    field = re.search(r"an element with the field (\w+)", words)
    if field and hasattr(ctx, field[1]):
        return True
    classes = re.findall(r"\ban? ([A-Z]\w+)", words)

    def accepted(element):
        return any(cls.__name__ in classes and
                   (cls.__name__ not in conditions or CONDITIONS[conditions[cls.__name__]](element))
                   for cls in type(element).__mro__)

    inside = " or lie inside one by its parent links" in words
    return any(map(accepted, parents_of(ctx) if inside else [ctx]))


def refusal(otherwise, ctx):
    """What another context gets, as the help's words say."""
    if words := re.fullmatch(r"without a current context it answers nil and writes nothing, "
                             r"and any other context fails with fault (\d+)", otherwise):
        return "nil" if ctx is None else f"fault {words[1]}"
    if words := re.fullmatch(r"in any other no \w+ is found \(\w+, fault (\d+)\)", otherwise):
        return f"fault {words[1]}"
    return {"any other is an invalid request": "invalid request",
            "any other is an invalid start, which in strict mode ends the client":
                "invalid, client ended",
            "any other is an invalid stop, which in strict mode ends the client":
                "invalid, client ended",
            "in any other it answers nil": "nil"}[otherwise]


def is_a(ctx, name):
    return ctx is not None and any(cls.__name__ == name for cls in type(ctx).__mro__)


# The sentences after the context line that decide what a sample request of
# the contexts above gets: (pattern, what it gets with the current context
# `ctx` and the context that the line tests `target`, or None).
def only_common_sections(words, ctx, target, values):
    assert words[3].replace(" or ", ", ").split(", ") == list(COMMON_SECTIONS)
    return "invalid, client ended" if is_a(ctx, words[1]) and values[words[2]] not in COMMON \
        else None


def without_a_context(words, ctx, target, values):
    return "fault 1" if ctx is None else None


DECIDING = [
    (r"In an? (\w+), whose init info takes no fields, it fails with fault 1\.",
     lambda words, ctx, target, values: "fault 1" if is_a(target, words[1]) else None),
    (r"In an? (\w+), whose own (\w+) is text, an \2 fails with fault 1\.",
     lambda words, ctx, target, values:
         "fault 1" if is_a(target, words[1]) and words[2] in values else None),
    (r"The caller must have a current context: without one it fails with fault 1\.",
     without_a_context),
    (r"A walk past the empty link above a context without a parent \(.*?\) fails with fault 1 "
     r"too, and so does any level above 0 without a current context\.", without_a_context),
    (r"In a (\w+) only a common section opens, its tag as (\w+) \((.+?)\); any other \w+ there "
     r"is an invalid start too\.", only_common_sections),
]
# The sentences whose cases need a context of their own (SECOND_STARTS).
SECOND_TIME = [
    r"A start whose \w+ the context holds already is (?:an invalid request that opens nothing "
    r"and ends no client|only logged, and opens nothing); that element takes the new values\.",
    r"A start whose name a handler section of this kind in the context bears already is an "
    r"invalid request that opens nothing and ends no client\.",
    r"A start in a test script that holds the section already is an invalid request that opens "
    r"nothing and ends no client; the section takes the new values\.",
    r"A second testsuite, even once the first is stopped, is an invalid request that opens "
    r"nothing and ends no client\.",
    r"Once the job execution has started, a start answers nil and opens nothing\.",
    r"A start in a testsuite that holds a clean phase already, even a stopped one, is an "
    r"invalid start too, which in strict mode ends the client\.",
    r"The clean phase has no parent link: it lies inside no context\.",
]


def context_words(name):
    help_text = TavDriver._request_help[name]
    return help_text[help_text.index("Context: "):] if "Context: " in help_text else ""


def expected(name, ctx, values):
    """What the request's help says it gets in `ctx`, its current context."""
    words = context_words(name)
    match = NEEDED.match(words)
    target = context_tested(match["subject"], ctx) if match and ctx is not None else ctx
    for pattern, decides in DECIDING:
        for found in re.finditer(pattern, words):
            if (decided := decides(found, ctx, target, values)) is not None:
                return decided
    if match is None:
        return "serves"
    return "serves" if accepts(match, target) else refusal(match["otherwise"], target)


def sentences_after_the_context_line(name):
    words = context_words(name)
    match = NEEDED.match(words)
    rest = words[match.end():] if match else words.removeprefix("Context: ")
    return [sentence for sentence in re.split(r"(?<=\.) (?=[A-Z])", rest.strip()) if sentence]


def test_every_sentence_of_a_context_line_is_one_that_the_tests_prove():
    known = [pattern for pattern, _ in DECIDING] + SECOND_TIME
    assert [(name, sentence) for name in PUBLIC
            for sentence in sentences_after_the_context_line(name)
            if not any(re.fullmatch(pattern, sentence) for pattern in known)] == []


def test_the_requests_that_need_a_context_say_so():
    needing = {name for name in PUBLIC if context_words(name)}
    assert {"set_summary", "add_checkpoint", "add_customentry", "set_attribute", "start_testcase",
            "stop_testcase", "set_raskelextra", "set_runinfo", "set_initinfo",
            "set_ancestor_initinfo", "set_raskel", "set_result", "get_tc_result",
            "generate_html_logs", "generate_script_report", "get_summary_detail"} <= needing


@pytest.mark.parametrize("name", PUBLIC)
def test_each_context_gets_what_the_help_says(tmp_path, name):
    differing = {}
    for label, starts in CONTEXTS.items():
        driver, paths = driver_in(tmp_path, starts, label.replace(" ", "_"), held=True)
        try:
            ctx = driver._get_current_context("h", "1")
            values = probe_values(name, paths)
            if "test" in values and not held_testcases(driver):
                continue  # the request reads a testcase that the job does not hold
            said, got = expected(name, ctx, values), outcome(driver, name, values)
            if got != said and (said, got) != ("serves", "nil"):  # nil is an answer too
                differing[label] = {"help": said, "sent": got}
        finally:
            detach_handlers()
    assert differing == {}


# The cases of the sentences on a second start, each the starts before it and
# what the last one gets; a duplicate's id is HELD's.
SECOND_STARTS = {
    "testsuite": (["start_testsuite", "stop_testsuite"], "start_testsuite", "invalid request"),
    "job execution": (["start_testsuite", "start_batchrun", "stop_batchrun"], "start_batchrun",
                      "nil"),
    "clean phase": (["start_testsuite", "start_clean", "stop_clean"], "start_clean",
                    "invalid, client ended"),
    "testcase": (IN_SCRIPT + ["start_testcase", "stop_testcase"], "start_testcase",
                 "invalid request"),
    "subtest": (HOLDING, "start_subtest", "nil"),
    "section": (HOLDING + ["start_trialsegment", "stop_trialsegment"], "start_trialsegment",
                "invalid request"),
    "common section": (IN_SCRIPT + ["start_commonsetup", "stop_commonsetup"],
                       "start_commonsetup", "invalid request"),
    "handler section": (IN_SCRIPT + ["start_pretesthandler", "stop_pretesthandler"],
                        "start_pretesthandler", "invalid request"),
}


@pytest.mark.parametrize("starts, name, gets", SECOND_STARTS.values(), ids=SECOND_STARTS.keys())
def test_a_second_start_gets_what_the_help_says(tmp_path, starts, name, gets):
    assert any(re.fullmatch(pattern, sentence) for sentence in sentences_after_the_context_line(name)
               for pattern in SECOND_TIME)
    driver, paths = driver_in(tmp_path, starts, held=True)
    try:
        assert outcome(driver, name, struct_of(name, paths, held=True)) == gets
    finally:
        detach_handlers()


def test_a_section_of_a_test_script_opens_by_a_common_sections_tag(tmp_path):
    driver, paths = driver_in(tmp_path, IN_SCRIPT)
    try:
        send(driver, "start_trialsegment",
             dict(struct_of("start_trialsegment", paths), sectionid="commonVerify"))
        assert driver._get_current_context("h", "1").tag == "commonVerify"
    finally:
        detach_handlers()


# --- What the help says becomes of the keys that a row does not declare ---------

UNASKED = "unasked-text"
# The sentences that say a request keeps nothing of a key it does not know.
IGNORING = ["Other keys are ignored.", "The struct is ignored.",
            "The whole struct goes to the new element, which takes the keys it knows."]


def saying(sentence):
    return [name for name in PUBLIC
            if sentence in TavDriver._request_help[name].splitlines()]


@pytest.mark.parametrize("name", [name for sentence in IGNORING for name in saying(sentence)])
def test_a_request_that_ignores_other_keys_keeps_nothing_of_them(tmp_path, name):
    driver, paths = driver_in(tmp_path, starts_before(name))
    answer = send(driver, name, dict(struct_of(name, paths), unasked=UNASKED))
    assert UNASKED not in repr(answer)
    assert UNASKED not in driver.generate_resultsdetails(None)


def test_custom_fields_take_the_other_keys_as_text_upper_cased(tmp_path):
    assert {"Every other key's value must be str.",
            "The rest of the struct goes to the custom fields of the current context, each "
            "value upper-cased."} <= set(TavDriver._request_help["set_raskelextra"].splitlines())
    driver, paths = driver_in(tmp_path, starts_before("set_raskelextra"))
    values = struct_of("set_raskelextra", paths)
    with pytest.raises(Exception, match="'unasked'"):
        send(driver, "set_raskelextra", dict(values, unasked=5))
    send(driver, "set_raskelextra", dict(values, unasked=UNASKED))
    assert driver._get_current_context("h", "1").raskelextra == {"unasked": UNASKED.upper()}


# --- Every other sentence of a row, proved by the request it describes ----------

def current(driver):
    return driver._get_current_context("h", "1")


def importer_recorder(monkeypatch):
    """Replaces the driver's importer by one that records its calls."""
    calls = []
    monkeypatch.setattr(tavdriver, "call_importer",
                        lambda *values, **named: calls.append((values, named)) or 200)
    return calls


SUBTEST = IN_SCRIPT + ["start_testcase", "start_subtest"]
SECTION = HOLDING + ["start_trialsegment"]
COMMON_SETUP = IN_SCRIPT + ["start_commonsetup"]

# Each sentence that a row's help says of what the request does, with the
# request, the starts before it, the values sent (beside the samples of its
# keys) and what must hold afterwards of the driver, its answer and the
# recorded calls of the importer. The sentence is read from the help, so a
# sentence changed without its behaviour fails here.
SENTENCES = {
    "run info": (
        "set_runinfo", "The whole struct goes to the run info of the current context.",
        HOLDING, {"comment": "told"}, lambda d, got, calls: "told" in runinfo_text(d)),
    "init info": (
        "set_initinfo", "The whole struct goes to the init info of the current context.",
        HOLDING, {"description": "told"},
        lambda d, got, calls: current(d).initinfo.description == "told"),
    "init info levels up": (
        "set_ancestor_initinfo",
        "The rest of the struct goes to the init info of the context that many levels up.",
        SUBTEST, {"generations": 1, "description": "told"},
        lambda d, got, calls: (current(d).get_parent().initinfo.description == "told"
                               != current(d).initinfo.description)),
    "no levels up": (
        "set_ancestor_initinfo", "(for 0 or less, the current context itself)",
        SUBTEST, {"generations": 0, "description": "told"},
        lambda d, got, calls: current(d).initinfo.description == "told"),
    "levels down": (
        "set_ancestor_initinfo", "(for 0 or less, the current context itself)",
        SUBTEST, {"generations": -2, "description": "told"},
        lambda d, got, calls: current(d).initinfo.description == "told"),
    "past the testsuite": (
        "set_ancestor_initinfo",
        "A walk past the empty link above a context without a parent (the testsuite, the clean "
        "phase) fails with fault 1 too", ["start_testsuite"], {"generations": 2},
        lambda d, got, calls: got == "fault 1"),
    "past the clean phase": (
        "set_ancestor_initinfo",
        "A walk past the empty link above a context without a parent (the testsuite, the clean "
        "phase) fails with fault 1 too", ["start_testsuite", "start_clean"], {"generations": 2},
        lambda d, got, calls: got == "fault 1"),
    "summary counters": (
        "set_summary", "The whole struct goes to the summary counters of the current context.",
        HOLDING + ["stop_testcase"], {"passed": 7},
        lambda d, got, calls: current(d).summary.passed == 7),
    "test-management block": (
        "set_raskel", "The rest of the struct goes to the testsuite's test-management block.",
        HOLDING, {"dnsname": "told"},
        lambda d, got, calls: d._kelvo.testsuite.raskel.dnsname == "told"),
    "clean phase outside": (
        "set_raskel", "The clean phase has no parent link: it lies inside no context.",
        ["start_testsuite", "start_clean"], {"dnsname": "told"},
        lambda d, got, calls: got == "invalid request"
        and d._kelvo.testsuite.raskel.dnsname != "told"),
    "importer": (
        "generate_raskel_report",
        "Other keys go to the importer as named values; the log record hides their values, and "
        "those of importer_options.", HOLDING,
        {"post": True, "label": "told-label", "importer_options": "told-options"},
        lambda d, got, calls: calls[0][1] == {"label": "told-label"}
        and "told-options" in calls[0][0] and "told-" not in logged_text(d)),
    "attributes": (
        "set_attribute", "The whole struct goes to the current context's set_args.",
        HOLDING, {"description": "told"}, lambda d, got, calls: current(d).description == "told"),
    "checkpoint": (
        "add_checkpoint", "The whole struct goes to the section as its checkpoint.",
        SECTION, {"name": "told"},
        lambda d, got, calls: [c.name for c in current(d).checkpoints] == ["told"]),
    "abort record": (
        "abort_testsuite", "The whole struct goes to the testsuite as its abort record.",
        ["start_testsuite"], {"type": "told"},
        lambda d, got, calls: d._kelvo.testsuite.abort.type == "told"),
    "automation tree": (
        "set_orvo", "The whole struct goes to the automation-tree block.",
        ["start_testsuite"], {"path": "told"},
        lambda d, got, calls: d._kelvo.testsuite.initinfo.orvo.path == "told"),
    **{f"{entry} entry": (
        entry, "The whole struct goes to the run info as the entry.", HOLDING, {key: "told"},
        lambda d, got, calls, tag=tag: f"<{tag}" in runinfo_text(d) and "told" in runinfo_text(d))
       for entry, key, tag in [("add_customentry", "value", "customEntry"),
                               ("abort", "condition", "abort"), ("pause", "condition", "pause")]},
    "no testcase found": (
        "get_tc_result", "in any other no testcase is found (TestcaseNotFound, fault 102)",
        ["start_testsuite"], {}, lambda d, got, calls: fault_of_sending(d, "get_tc_result")
        == ("TestcaseNotFound", 102)),
    "no subtest found": (
        "get_subtc_result", "in any other no subtest is found (SubTestNotFound, fault 103)",
        ["start_testsuite"], {}, lambda d, got, calls: fault_of_sending(d, "get_subtc_result")
        == ("SubTestNotFound", 103)),
    "no log view without a context": (
        "generate_html_logs", "without a current context it answers nil and writes nothing",
        [], {}, lambda d, got, calls: got == "nil" and not any(pathlib.Path(d._logsdir).parent
                                                               .glob("*.html"))),
    "new element": (
        "start_testcase", "The whole struct goes to the new element, which takes the keys it knows.",
        IN_SCRIPT, {"description": "told"},
        lambda d, got, calls: current(d).description == "told"),
    "name after tcid": (
        "start_testcase", "name: str, optional, default the tcid, checked",
        IN_SCRIPT, {"name": None}, lambda d, got, calls: current(d).name == "tc1"),
    "name after subtcid": (
        "start_subtest", "name: str, optional, default the subtcid, checked",
        IN_SCRIPT + ["start_testcase"], {"name": None},
        lambda d, got, calls: current(d).name == "st1"),
    "one level up": (
        "set_ancestor_initinfo", "generations: int, optional, default 1, read",
        SUBTEST, {"generations": None, "description": "told"},
        lambda d, got, calls: current(d).get_parent().initinfo.description == "told"),
    "no upload": (
        "generate_raskel_report", "post: any, optional, default false, read", HOLDING,
        {"post": None}, lambda d, got, calls: got == "nil" and calls == []),
    "configured DNS name": (
        "generate_raskel_report",
        "dns: any, optional, default the testsuite's configured DNS name, read",
        HOLDING + [("set_raskel", {"dnsname": "told-dns"})], {"post": True, "dns": None},
        lambda d, got, calls: calls[0][0][1] == "told-dns"),
    "submitter": (
        "generate_raskel_report", "raskel_user: any, optional, default the testsuite's submitter, "
        "read", HOLDING, {"post": True, "raskel_user": None},
        lambda d, got, calls: calls[0][0][2] == d._kelvo.testsuite.initinfo.submitter
        == struct_of("start_testsuite", {})["submitter"]),
    "shared part log": (
        "start_sharedpart", "logfilepath: str, optional, default the section's log file, checked",
        COMMON_SETUP, {"logfilepath": None},
        lambda d, got, calls: current(d).logfile.filepath
        == current(d).get_parent().logfile.filepath != ""),
}


def runinfo_text(driver):
    """The rendered run info of the current context."""
    parent = ET.Element("parent")
    current(driver).runinfo.generate_dom(parent)
    return ET.tostring(parent, encoding="unicode")


def fault_of_sending(driver, name):
    """The class name and code of the fault that the request's samples get."""
    with pytest.raises(xmlrpc.client.Fault) as raised:
        send(driver, name, struct_of(name, {}))
    return type(raised.value).__name__, raised.value.faultCode


def logged_text(driver):
    return (pathlib.Path(driver._logsdir) / "kelvo.log").read_text(encoding="utf-8")


@pytest.mark.parametrize("name, sentence, starts, values, holds", SENTENCES.values(),
                         ids=SENTENCES.keys())
def test_a_sentence_of_the_help_is_what_the_request_does(
        tmp_path, monkeypatch, name, sentence, starts, values, holds):
    if name not in TavDriver._requests:
        pytest.skip("the test-management component is not installed")
    assert sentence in TavDriver._request_help[name]
    calls = importer_recorder(monkeypatch)
    driver, paths = driver_in(tmp_path, [])
    try:
        for start in starts:  # a start name, or (name, values beside its samples)
            start, given = (start, {}) if isinstance(start, str) else start
            send(driver, start, dict(struct_of(start, paths), **given))
        sent = {key: value for key, value in dict(struct_of(name, paths), **values).items()
                if value is not None}
        got = outcome(driver, name, sent)
        assert holds(driver, got, calls)
    finally:
        detach_handlers()


def test_every_default_that_words_describe_is_one_that_the_tests_prove():
    proved = {(name, sentence) for name, sentence, *_ in SENTENCES.values()}
    assert {(name, line.strip()) for name in PUBLIC
            for line in TavDriver._request_help[name].splitlines()
            if re.search(r", default [a-z]", line)} - proved == set()


def sentences_on_other_keys(name):
    """The lines of the help between its keys and its context line."""
    lines = TavDriver._request_help[name].split("\n\n", 2)[2:]
    return [line for block in lines for line in block.splitlines()
            if line and not line.startswith(("  ", "Context: ", "The request struct:",
                                             "Its values, in order:"))]


def test_every_sentence_on_other_keys_is_one_that_the_tests_prove():
    proved = set(IGNORING) | {sentence for _, sentence, *_ in SENTENCES.values()} | {
        "Every other key's value must be str.",
        "The rest of the struct goes to the custom fields of the current context, each value "
        "upper-cased."}
    assert {(name, sentence) for name in PUBLIC for sentence in sentences_on_other_keys(name)
            if sentence not in proved} == set()
