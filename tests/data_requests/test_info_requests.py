"""Init and run info requests: where each one puts its struct, on every kind
of context, and how it is refused where the context cannot take it."""
import logging
import re
import xml.etree.ElementTree as ET
import xmlrpc.client

import pytest

from velmora.kelvo.exceptions.support_faults import MissingArgError, TypeMismatchError

from request_kinds import KINDS, open_context

# Every kind of context, and a harness handler in a testcase besides the one
# in a section; with the XML tag of each kind's element.
KINDS_HERE = KINDS + ["testcase tavhandler"]
TAGS = {"testsuite": "testsuite", "clean": "clean", "batchrun": "batchrun",
        "testscript": "testscript", "testcase": "testcase", "subtest": "subtest",
        "section": "setup", "commonSetup": "commonSetup", "sharedpart": "subSection",
        "step": "step", "tavhandler": "tavhandler", "testcase tavhandler": "tavhandler",
        "handler": "pretestcaseHandler"}
WITH_INITINFO = {"testsuite", "clean", "testscript", "testcase", "subtest"}
WITHOUT_RUNINFO = {"none", "testsuite", "testscript"}

# Each request with a struct whose mark shows in the details report when the
# context took it.
INIT = ("set_initinfo", dict(pargs="mark-init", testbed="mark-init"), "mark-init")
RUN = {
    "set_runinfo": (dict(comment="mark-run"), "mark-run"),
    "add_customentry": (dict(name="n", value="mark-entry"), "mark-entry"),
    "abort": (dict(condition="mark-abort", abortfile="f"), "mark-abort"),
    "pause": (dict(condition="mark-pause", pausefile="f"), "mark-pause"),
}


def open_kind(send, kind, log):
    if kind == "testcase tavhandler":
        open_context(send, "testcase", log)
        send("start_tavhandler", name="th2")
    else:
        open_context(send, kind, log)


def details(target):
    return target.generate_resultsdetails(1)


def owner_of(report, mark):
    """The tag of the context whose init or run info holds the text `mark`."""
    root = ET.fromstring(report.encode())
    parents = {child: parent for parent in root.iter() for child in parent}
    (element,) = [element for element in root.iter() if element.text == mark]
    while element.tag.split("}")[-1] not in ("initinfo", "runinfo"):
        element = parents[element]
    return parents[element].tag.split("}")[-1]


@pytest.fixture
def refused_unchanged(driver, target, send):
    """Checks that a request is refused with fault 111 in strict mode and
    answers nothing in lenient mode, with the message logged as a warning
    each time and the report tree unchanged."""

    def check(request, values, message):
        before = details(target)
        with pytest.raises(xmlrpc.client.Fault) as raised:
            send(request, **values)
        assert raised.value.faultCode == 111 and message in raised.value.faultString
        target.set_mode({"mode": "lenient"})
        assert send(request, **values) is None
        assert details(target) == before
        with open(driver._logfile, encoding="utf-8") as log:
            assert sum(f"WARNING: {message}" in line for line in log) == 2

    return check


@pytest.mark.parametrize("kind", KINDS_HERE)
def test_set_initinfo_takes_where_the_context_has_init_info(target, send, log, refused_unchanged,
                                                             kind):
    open_kind(send, kind, log)
    request, values, mark = INIT
    if kind == "handler":
        with pytest.raises(Exception, match="takes no fields"):
            send(request, **values)
    elif kind in WITH_INITINFO:
        assert send(request, **values) is None
        assert owner_of(details(target), mark) == TAGS[kind]
    else:
        refused_unchanged(request, values, "NO_INITINFO. The current context")


@pytest.mark.parametrize("request_name", RUN)
@pytest.mark.parametrize("kind", KINDS_HERE)
def test_run_info_requests_take_where_the_context_has_run_info(target, send, log,
                                                                refused_unchanged, kind,
                                                                request_name):
    open_kind(send, kind, log)
    values, mark = RUN[request_name]
    if kind not in WITHOUT_RUNINFO:
        assert send(request_name, **values) is None
        assert owner_of(details(target), mark) == TAGS[kind]
    elif request_name == "set_runinfo":
        refused_unchanged(request_name, values, "NO_RUNINFO. The current context")
    else:
        operation = " add customentry " if request_name == "add_customentry" else f" {request_name} "
        refused_unchanged(request_name, values, f"INVALID_OPERATION. Cannot '{operation}' in ")


@pytest.mark.parametrize("kind", ["none", "testsuite", "testscript", "testcase"])
def test_unpause_is_refused_only_without_run_info(send, log, refused_unchanged, kind):
    open_kind(send, kind, log)
    if kind in WITHOUT_RUNINFO:
        refused_unchanged("unpause", {}, "INVALID_OPERATION. Cannot ' unpause ' in ")
    else:
        assert send("unpause") is None


def test_abort_without_any_context_names_none(refused_unchanged):
    refused_unchanged("abort", dict(condition="c", abortfile="f"),
                      "INVALID_OPERATION. Cannot ' abort ' in None.")


# Levels above a testcase: test script, job execution (no init info),
# testsuite, the empty link above it, then past the top.
@pytest.mark.parametrize("generations, outcome", [
    (1, "testscript"), (2, "NO_INITINFO. The current context Testcase(id=tc1)"),
    (3, "testsuite"), (4, "NO_INITINFO. The current context Testcase(id=tc1)"),
    (5, "Object: testcase doesn't have parent on this level, max level reached: 4"),
    (0, "testcase"), (-2, "testcase"),
])
def test_set_ancestor_initinfo_climbs_the_parent_links(target, send, log, generations, outcome):
    open_kind(send, "testcase", log)
    before = details(target)
    values = dict(generations=generations, pargs="mark-anc", testbed="mark-anc")
    if outcome in ("testscript", "testsuite", "testcase"):
        assert send("set_ancestor_initinfo", **values) is None
        after = details(target)
        assert owner_of(after, "mark-anc") == outcome and "generations" not in after
    else:
        with pytest.raises(Exception, match=re.escape(outcome)):
            send("set_ancestor_initinfo", **values)
        assert details(target) == before


def test_no_current_context_has_no_ancestor(send):
    with pytest.raises(Exception, match="Object: None doesn't have parent on this level, "
                                        "max level reached: 0"):
        send("set_ancestor_initinfo", pargs="x")


@pytest.mark.parametrize("generations", ["2", 1.5, None])
def test_a_level_count_that_is_no_whole_number_fails_and_changes_nothing(target, send, log,
                                                                          generations):
    open_kind(send, "testcase", log)
    before = details(target)
    with pytest.raises(Exception, match="'generations' must be a whole number"):
        send("set_ancestor_initinfo", generations=generations, pargs="x")
    assert details(target) == before


def test_validation_comes_before_the_client_is_looked_up(served, fault_of):
    fault = fault_of(served.add_customentry, {"clienthost": "h", "pid": "1", "name": "n"})
    assert fault.faultCode == 1 and "MissingArgError" in fault.faultString
    fault = fault_of(served.add_customentry, {"clienthost": "h", "pid": "1", "name": "n",
                                              "value": "v"})
    assert fault.faultCode == 108


# --- In-process: what reaches the info elements ------------------------------

class Recorder:
    """Stands in an info slot and records what its set_args receives."""

    def __init__(self):
        self.calls = []

    def set_args(self, **fields):
        self.calls.append(fields)


CLIENT = {"clienthost": "h", "pid": "1"}


@pytest.mark.parametrize("request_name, values, slot, received", [
    ("set_initinfo", {}, "initinfo", CLIENT),
    ("set_ancestor_initinfo", {"generations": 0, "x": 1}, "initinfo", dict(CLIENT, x=1)),
    ("set_runinfo", {"comment": "c"}, "runinfo", dict(CLIENT, comment="c")),
    ("add_customentry", {"name": "n", "value": "v", "comment": "c"}, "runinfo",
     {"customEntry": dict(CLIENT, name="n", value="v", comment="c"), **CLIENT}),
    ("abort", {"condition": "c", "abortfile": "f"}, "runinfo",
     {"abort": dict(CLIENT, condition="c", abortfile="f"), **CLIENT}),
    ("pause", {"condition": "c", "pausefile": "f", "more": 1}, "runinfo",
     {"pause": dict(CLIENT, condition="c", pausefile="f", more=1), **CLIENT}),
    ("unpause", {"condition": "c", "pausefile": "f"}, "runinfo", {"unpause": "1", **CLIENT}),
])
def test_the_info_element_receives_the_struct(driver, call, job, request_name, values, slot,
                                              received):
    call("start_testcase", tcid="tc1", logfilepath=job)
    testcase = driver._get_current_context("h", "1")
    recorder = Recorder()
    setattr(testcase, slot, recorder)
    assert call(request_name, **values) is None
    assert recorder.calls == [received]


def test_unpause_ends_the_open_pause(driver, call, job):
    call("start_testcase", tcid="tc1", logfilepath=job)
    call("pause", condition="c", pausefile="f")
    (pause,) = driver._get_current_context("h", "1").runinfo.pauses
    assert not pause.isstopped()
    call("unpause")
    assert pause.isstopped()


@pytest.mark.parametrize("parent", ["testcase", "subtest", "section"])
def test_a_harness_handler_keeps_one_run_info_whatever_its_parent(driver, call, log, parent):
    open_context(call, parent, log)
    call("start_tavhandler", name="h")
    handler = driver._get_current_context("h", "1")
    assert handler.runinfo is None
    call("pause", condition="first", pausefile="f")
    runinfo = handler.runinfo
    call("pause", condition="second", pausefile="f")
    call("set_runinfo", comment="note")
    assert handler.runinfo is runinfo
    assert [pause.condition for pause in runinfo.pauses] == ["first", "second"]
    assert runinfo.comments == ("note",)


def test_a_refused_first_run_info_is_not_attached(driver, call, job):
    call("start_testcase", tcid="tc1", logfilepath=job)
    call("start_tavhandler", name="h")
    with pytest.raises(TypeMismatchError):
        call("set_runinfo", comment=5)
    assert driver._get_current_context("h", "1").runinfo is None


@pytest.mark.parametrize("request_name, values, error", [
    ("set_initinfo", {"name": "new", "pargs": 5}, TypeMismatchError),
    ("set_initinfo", {"name": "new", "xref": {"line": "30"}}, TypeMismatchError),
    ("set_initinfo", {"pid": 1}, TypeMismatchError),
    ("set_runinfo", {"comment": "new", "error": "not a struct"}, TypeMismatchError),
    ("add_customentry", {"name": "new", "value": 7}, TypeMismatchError),
    ("abort", {"condition": "new"}, MissingArgError),
])
def test_a_refused_struct_changes_nothing(driver, call, job, request_name, values, error):
    call("start_testcase", tcid="tc1", logfilepath=job)
    before = driver.generate_resultsdetails(1)
    with pytest.raises(error):
        call(request_name, **values)
    assert driver.generate_resultsdetails(1) == before


def test_clean_init_takes_its_script_and_arguments(driver, call):
    open_context(call, "clean", None)
    call("set_initinfo", script="clean.sh", pargs="-f")
    initinfo = driver._kelvo.testsuite.clean.initinfo
    assert initinfo.script == "clean.sh" and initinfo.pargs == "-f"


def nested(depth):
    value = "deep"
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize("operation, values", [
    ("set_runinfo", {"extra": {"deep": nested(1_000_000)}}),
    ("set_attribute", {"deep": nested(1_000_000)}),
], ids=["set_runinfo", "set_attribute"])
def test_a_value_too_deep_to_print_passes_a_logged_request_shown_to_a_depth(
        driver, client, log, operation, values, caplog):
    """The debug records are written (the package logs at DEBUG): the
    arguments record shows the value to a depth instead of failing the request."""
    send = lambda operation, /, **values: getattr(driver, operation)(dict(client, **values))
    open_context(send, "testcase", log)
    with caplog.at_level(logging.DEBUG, logger="velmora.kelvo.toplevel.decorators"):
        assert send(operation, **values) is None
    shown = [record.getMessage() for record in caplog.records
             if record.getMessage().startswith("Arguments are: ")]
    assert shown and "[" * 40 + "..." + "]" * 40 in shown[-1]
