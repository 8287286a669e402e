"""generate_xunit: xunit.xml holds, byte for byte, what junit-xml writes on
this interpreter for the suites and cases of the job, with the characters
that XML 1.0 forbids replaced by U+FFFD and the white space of attribute
values written as character references."""
import collections
import datetime
import logging
import re
from pathlib import Path

import junit_xml
import pytest

from velmora.kelvo.tavdriver import pad_number

LISTS = ("commonSetup", "commonVerify", "commonModify", "testcases", "commonCleanup")
STARTS = {"commonSetup": "start_commonsetup", "commonVerify": "start_commonverify",
          "commonModify": "start_commonmodify", "testcases": "start_testcase",
          "commonCleanup": "start_commoncleanup"}
ENTRIES = {"failed": "add_failure_info", "errored": "add_error_info",
           "aborted": "add_error_info", "skipped": "add_skipped_info",
           "blocked": "add_skipped_info"}
FORBIDDEN = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")
TAG = re.compile("<[^>]*>")


def clean(text):
    return FORBIDDEN.sub("\ufffd", text)


def white_space_referenced(tag):
    return tag[0].replace("\t", "&#9;").replace("\n", "&#10;").replace("\r", "&#13;")


def module_of(element):
    try:
        return element.extra["module"].split(".")[-1]
    except Exception:
        return None


def junit_document(scripts, url):
    """The document as junit-xml writes it for the suites and cases that the
    report hands over: one suite per script, one case per entry."""
    output = clean(f" Please see the result link to view the log: {url}")
    suites = []
    for number, script in enumerate(scripts, 1):
        cases, modules = [], set()
        entries = [element for kind in LISTS for element in getattr(script, kind)]
        for counter, element in enumerate(entries, 1):
            modules.add(module_of(element))
            case = junit_xml.TestCase(
                clean(f"{pad_number(counter)}_{element.name}"), classname=None,
                elapsed_sec=(element.stoptime - element.starttime).total_seconds(),
                stdout="# FIXME: fill this with the STDOUT of the test run",
                stderr="# FIXME: fill this with the STDERR of the test run")
            value = element.result.value
            if value in ENTRIES:
                getattr(case, ENTRIES[value])(message=clean(f"Test {value}"), output=output)
            cases.append(case)
        modules.discard(None)
        name = modules.pop() if len(modules) == 1 else script.initinfo.taskid
        suites.append(junit_xml.TestSuite(clean(f"{pad_number(number)}_{name}"), cases))
    text = junit_xml.to_xml_report_string(suites, encoding="UTF-8")
    return TAG.sub(white_space_referenced, text)


START = datetime.datetime(2026, 1, 2, 3, 4, 5, 600000)
# Markup, controls and characters that XML forbids or junit-xml strips,
# non-ASCII and astral characters, and white space.
NAMES = ("<&>\"' ]]> \x01\x0b\x7f\x84\x85\x9f\ud800\ufdd0\ufffe\U0001fffe é€\U0001f600"
         " a\r\nb\rc\td\n")


def entry(kind, name="e", result="passed", seconds=0.5, module=None):
    return kind, name, result, seconds, module


class Extra:
    """An entry's whole `extra` field, in place of a module name; MISSING
    leaves the entry without one."""
    MISSING = object()

    def __init__(self, value):
        self.value = value


class OwnSplit(str):
    def split(self, *args):
        return ["own", "split"]


def with_extra(value):
    """A script of its own whose one testcase has the `extra` value: the
    module read from it, if any, names the suite."""
    return (f"task of {value!r}", [entry("testcases", module=Extra(value))])


# The test scripts of each job: a task id and entries in the order of the
# script's lists, each (list, name, result value, elapsed seconds, module).
JOBS = {
    "no scripts": [],
    "an empty script": [("task1", [])],
    "every outcome": [("task1", [
        entry("commonSetup", "setup", "passed", module="pkg.a.mod1"),
        entry("commonVerify", "verify", "errored"), entry("commonModify", "modify", "aborted"),
        *[entry("testcases", f"tc{n}", value, module="pkg.b.mod1") for n, value in enumerate(
            ["failed", "skipped", "blocked", "passx", "unknown", "never_ran", ""])],
        entry("commonCleanup", "cleanup", "skipped")]), ("task2", [entry("testcases")])],
    "names and texts to escape and clean": [(NAMES, [
        entry("testcases", NAMES, "failed", module="a." + NAMES),
        entry("testcases", "tc2", "errored\x01"),
        entry("commonCleanup", NAMES, "blocked", module=NAMES)])],
    "times": [("task1", [entry("testcases", f"tc{seconds}", seconds=seconds) for seconds in (
        0, 1e-6, 1234.567891, 86400.000001, -2.5, 123456789.123457, 3e10)]),
              ("task2", [entry("testcases", f"tc{seconds}", seconds=seconds)
                         for seconds in (0.1, 0.2, 0.3)]),
              ("task3", [entry("testcases", seconds=0)])],
    "declared modules": [with_extra(value) for value in (
        {"module": "nodots"}, {"module": "pkg."}, {"module": "a.b.c"}, {"module": 7},
        {"module": OwnSplit("a.b")}, collections.defaultdict(lambda: "x.y"), None, {},
        Extra.MISSING)],
    "many suites": [(f"task{n}", [entry("testcases", seconds=n / 7 + 1e-6 * k)
                                  for k in range(n % 4)]) for n in range(40)],
}


def build(driver, call, scripts):
    """Opens and closes the scripts with their entries, then gives each entry
    its name, result, times and module; returns the test scripts."""
    call("start_testsuite", name="job1", submitter="s", user="u", archivefile="a.zip")
    call("start_batchrun")
    for _, entries in scripts:
        call("start_testscript", logfilepath="/dev/null", taskid="task")
        for number, (kind, *_) in enumerate(entries):
            start = STARTS[kind]
            values = {"tcid": f"tc{number}"} if kind == "testcases" else {}
            call(start, logfilepath="/dev/null", **values)
            call(start.replace("start_", "stop_"))
        call("stop_testscript")
    testscripts = driver._kelvo.testsuite.batchrun.testscripts
    for script, (taskid, entries) in zip(testscripts, scripts):
        script.initinfo.taskid = taskid
        elements = [element for kind in LISTS for element in getattr(script, kind)]
        for element, (_, name, result, seconds, module) in zip(elements, entries):
            if hasattr(element, "initinfo"):
                element.initinfo.name = name
            else:
                element.name = name
            element.result.value = result
            element.starttime = START
            element.stoptime = START + datetime.timedelta(seconds=seconds)
            if not isinstance(module, Extra):
                element.extra = {"module": module} if module else {}
            elif module.value is Extra.MISSING:
                del element.extra
            else:
                element.extra = module.value
    return testscripts


@pytest.mark.parametrize("url", [None, "https://q.example/?a=1&b=<\"2\">\t\r\n\x01\x85é"])
@pytest.mark.parametrize("scripts", JOBS.values(), ids=JOBS.keys())
def test_xunit_xml_is_junit_xml_s_document(driver, call, scripts, url):
    testscripts = build(driver, call, scripts)
    driver.generate_xunit({"quayhub_url": url})
    written = (Path(driver._logsdir) / "xunit.xml").read_bytes()
    assert written.decode("utf-8") == junit_document(testscripts, url)


@pytest.mark.parametrize("count, failing, logger", [
    (1030, None, None), (5, 3, None), (5, None, "velmora.kelvo.tavdriver.replaced")],
    ids=["many", "a walk that fails", "another logger"])
def test_each_entry_without_a_module_is_logged_in_order(driver, call, count, failing, logger):
    """One debug line per entry without a module, in the order of the
    entries, also for the entries before a fault that stops the walk."""
    testscripts = build(driver, call, [("task1", [entry("testcases") for _ in range(count)])])
    if logger:
        driver._log = logging.getLogger(logger)
    if failing is None:
        driver.generate_xunit({})
    else:
        testscripts[0].testcases[failing].stoptime = "not a time"
        with pytest.raises(TypeError):
            driver.generate_xunit({})
    lines = [line.split(" DEBUG: ", 1)[1]
             for line in Path(driver._logfile).read_text().splitlines()
             if "No testcase module" in line]
    assert lines == [f"No testcase module declared for section Testcase(id=tc{n})."
                     for n in range(count if failing is None else failing)]
