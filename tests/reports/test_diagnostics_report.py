"""generate_diagnostics_report: the testsuite facts and the test scripts with
their diagnostics, asked while the testsuite is the caller's current
context; and the bad requests that both nested reports refuse."""
from unittest.mock import ANY
from pathlib import Path

import pytest


@pytest.fixture
def diagnosed_job(job_tree, call):
    """The job of conftest.py with its job execution closed, and with more run
    information, versions and testsuite facts recorded on its elements
    directly, since the requests that record them are not built yet."""
    suite = job_tree.initinfo
    suite.testbed, suite.release, suite.params.cli = "rig7", "r1", "run --all"
    tc1 = job_tree.batchrun.testscripts[0].testcases[0]
    tc1.initinfo.set_args(swversion="1.2", tstversion="7")
    sec1 = tc1.sections[0]
    for entry in ({"diag": "d1"}, {"diag": "d2"}, {"comment": "c1"}, {"error": {"cause": "script"}},
                  {"pause": {"condition": "power cut", "pausefile": "/tmp/p1"}}, {"pause": {}}):
        sec1.runinfo.set_args(**entry)
    call("stop_batchrun")
    return job_tree


def times(element):
    return {"starttime": str(element.starttime), "stoptime": str(element.stoptime)}


def step(element, *nested, diags=()):
    return {"name": element.name, "result": element.result.value.upper(), **times(element),
            "diags": list(diags), "steps": list(nested)}


def section(name, result, steps, diags=(), comments=(), errors=(), pauses=()):
    return {"name": name, "result": result, "diags": list(diags), "comments": list(comments),
            "errors": list(errors), "steps": steps, "pauses": list(pauses)}


def entry(element, name, description, result, *sections, versions=None):
    record = {"name": name, "tag": element.tag, "description": description, "result": result,
              **times(element), "sections": list(sections)}
    if versions is not None:
        record.update(versions)
    return record


def case_record(element, result, *sections, description="", sw=None, tst=None):
    versions = {"swversion": sw, "hwversion": None, "fwversion": None, "tstversion": tst,
                "id": element.initinfo.id.attrs["name"]}
    return entry(element, element.name, description, result, *sections, versions=versions)


def expected_report(suite, logs):
    first, second, _ = suite.batchrun.testscripts
    setup, cleanup = first.commonSetup[0], first.commonCleanup[0]
    rig = setup.sharedparts[0]
    power = rig.trialstages[0]
    tc1, tc2, tc3, tc4, tc5 = first.testcases
    sec1 = tc1.sections[0]
    s1, s2 = sec1.trialstages
    s1a, s1b = s1.trialstages
    no_script = {"name": None, "path": None, "version": None, "pargs": None}
    return {
        "suite": {"name": "job1", "params": "run --all", "testbed": "rig7", "release": "r1",
                  "image": None},
        "batchrun": [
            {"name": "demo_test", "path": "/opt/tests/demo_test.tst", "version": None,
             "pargs": None, "logfile": str(logs / "s1.log"), "testcases": [
                 entry(setup, "commonSetup", "prepare the rig", "PASSED",
                       section("rig", "PASSED", [step(power, step(power.trialstages[0]))],
                               comments=["shared"])),
                 case_record(tc1, "FAILED",
                          section("sec1", "FAILED",
                                  [step(s1, step(s1a), step(s1b), diags=["step diag"]), step(s2)],
                                  diags=["d1", "d2"], comments=["c1"], errors=[ANY],
                                  pauses=[{"condition": "power cut", "pausefile": "/tmp/p1"},
                                          {"condition": "", "pausefile": ""}]),
                          description="checks power", sw="1.2", tst="7"),
                 case_record(tc2, "ABORTED"), case_record(tc3, "BLOCKED"),
                 case_record(tc4, "PASSX"), case_record(tc5, ""),
                 entry(cleanup, "commonCleanup", "", "SKIPPED"),
             ]},
            {**no_script, "logfile": str(logs / "s2.log"),
             "testcases": [case_record(tc, result)
                           for tc, result in zip(second.testcases, ("PASSED", "UNKNOWN"))]},
            {**no_script, "logfile": str(logs / "s3.log"), "testcases": []},
        ]}


def shape(value):
    """The value with every struct as its list of members, so that comparing
    shapes also compares the order of the members."""
    if isinstance(value, dict):
        return [(key, shape(item)) for key, item in value.items()]
    if isinstance(value, list):
        return [shape(item) for item in value]
    return value


def test_report_of_the_testsuite_with_members_in_order(diagnosed_job, ask, tmp_path):
    report = ask("generate_diagnostics_report")
    assert shape(report) == shape(expected_report(diagnosed_job, tmp_path))
    (error,) = report["batchrun"][0]["testcases"][1]["sections"][0]["errors"]
    assert error["cause"] == "script"


def test_a_client_below_inherits_the_testsuite(diagnosed_job, driver, ask, tmp_path):
    driver.register_client("h", "2", "h", "1")
    report = ask("generate_diagnostics_report", pid="2")
    assert shape(report) == shape(expected_report(diagnosed_job, tmp_path))


# The text form of the caller's current context in the invalid-request message.
CONTEXT_TEXT = {"no context": "None", "job execution": "BatchRun", "test script": "TestScript",
                "testcase": "Testcase(id=tc1)"}


@pytest.mark.parametrize("mode", ["strict", "lenient"])
def test_other_contexts_are_invalid_operations(ask, context_chain, driver, fault_of, mode):
    ask("set_mode", mode=mode)
    for kind, request, values in [("no context", None, {})] + context_chain:
        if request:
            ask(request, **values)
        if kind == "testsuite":
            continue
        message = ("INVALID_OPERATION. Cannot ' generate diagnostics report ' in "
                   f"{CONTEXT_TEXT[kind]}.")
        if mode == "strict":
            fault = fault_of(ask, "generate_diagnostics_report")
            assert (fault.faultCode, fault.faultString) == (111, "In process 1 on h: " + message)
        else:
            assert ask("generate_diagnostics_report") is None
        assert message in Path(driver._logfile).read_text()


def test_a_job_execution_without_scripts_gives_the_suite_and_an_empty_list(ask, context_chain):
    _, request, values = context_chain[0]
    ask(request, **values)
    assert ask("generate_diagnostics_report") == {
        "suite": {"name": "job1", "params": None, "testbed": None, "release": None,
                  "image": None},
        "batchrun": []}


def test_a_testsuite_without_job_execution_gives_nothing(ask, context_chain, driver, call):
    _, request, values = context_chain[0]
    call(request, **values)
    driver._kelvo.testsuite.batchrun = None
    assert ask("generate_diagnostics_report") is None


@pytest.mark.parametrize("request_name", ["generate_script_report", "generate_diagnostics_report"])
@pytest.mark.parametrize("args, code, text", [
    ((), 1, "TypeError"),
    (([],), 1, "a request takes one struct of named values, not list"),
    (({"clienthost": "h"},), 1, "MissingArgError"),
    (({"clienthost": "h", "pid": 1},), 1, "TypeMismatchError"),
    (({"clienthost": "h", "pid": "404"},), 108, ""),
], ids=["no struct", "not a struct", "no pid", "pid not text", "unknown client"])
def test_bad_requests_fail_with_their_fault(served, client, fault_of, request_name, args, code,
                                            text):
    fault = fault_of(getattr(served, request_name), *args)
    assert fault.faultCode == code and text in fault.faultString
