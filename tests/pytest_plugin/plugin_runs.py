"""What the pytest plugin's tests share: running pytest on a pytester suite
with the plugin, and reading back junitxml and the server's reports."""
import importlib.metadata
import pathlib
import socket
import xml.etree.ElementTree as ET
from collections import Counter

from _pytest.junitxml import mangle_test_address

PLUGIN = "velmora.kelvo.pytest_plugin"
README = pathlib.Path(__file__).parents[2] / "README.md"
JUNIT_TAGS = {"failure": "failed", "error": "errored", "skipped": "skipped"}
WORKERS = {"plain": [], "xdist": ["-n", "2"]}
# A generous bound for a run of a few tests on a loaded machine.
RUN_LIMIT = 120


def entry_point_installed():
    return any(entry.value == PLUGIN
               for entry in importlib.metadata.entry_points(group="pytest11"))


def plugin_args():
    """The plugin is loaded by its entry point when the package is
    installed; a development build (PYTHONPATH=src) names it."""
    return [] if entry_point_installed() else ["-p", PLUGIN]


def run(pytester, *args):
    """Runs pytest on the pytester suite with the plugin writing into
    `logs` and junitxml into junit.xml, within RUN_LIMIT seconds."""
    return pytester.runpytest_subprocess(*plugin_args(), "-p", "no:cacheprovider",
                                         "--kelvo-logs=logs", "--junitxml=junit.xml", *args,
                                         timeout=RUN_LIMIT)


def junit_outcomes(path):
    """(classname, name) -> the outcomes of its testcase elements."""
    outcomes = {}
    for case in ET.parse(path).getroot().iter("testcase"):
        tags = [child.tag for child in case if child.tag in JUNIT_TAGS]
        outcome = JUNIT_TAGS[tags[0]] if tags else "passed"
        outcomes.setdefault((case.get("classname"), case.get("name")), []).append(outcome)
    return outcomes


def junit_key(nodeid):
    names = mangle_test_address(nodeid)
    return ".".join(names[:-1]), names[-1]


def details(path):
    """Each testcase of ResultsDetails.xml by its id: its result and its
    subtests' results."""
    cases = {}
    for case in ET.parse(path).getroot().findall(".//{*}testcase"):
        subtests = {sub.findtext("{*}initinfo/{*}name"): sub.findtext("{*}result")
                    for sub in case.findall("{*}subtest")}
        cases.setdefault(case.findtext("{*}initinfo/{*}name"), []).append(
            (case.findtext("{*}result"), subtests))
    return cases


def xunit_outcomes(path):
    outcomes = {}
    for case in ET.parse(path).getroot().iter("testcase"):
        tags = [child.tag for child in case if child.tag in JUNIT_TAGS]
        # xunit names a testcase by its script's counter and its id
        outcomes[case.get("name").split("_", 1)[1]] = JUNIT_TAGS[tags[0]] if tags else "passed"
    return outcomes


def assert_reports_agree(logs, junit):
    """Every report of the server names the same testcases with the same
    outcomes as junitxml; the summary counts them."""
    expected = junit_outcomes(junit)
    cases = details(logs / "ResultsDetails.xml")
    # A teardown error after a failed call is a second testcase to junitxml,
    # a subtest "teardown" of the failed testcase here.
    assert {junit_key(nodeid): [outcome for result, subtests in runs
                                for outcome in (result, subtests.get("teardown")) if outcome]
            for nodeid, runs in cases.items()} == expected
    # xunit lists the testcases, without their subtests.
    assert xunit_outcomes(logs / "xunit.xml") == {nodeid: result for nodeid, [(result, _)]
                                                  in cases.items()}
    summary = ET.parse(logs / "ResultsSummary.xml").getroot()
    counted = Counter(result for runs in cases.values() for result, subtests in runs
                      for result in [result, *subtests.values()])
    for outcome in ("passed", "failed", "skipped", "errored", "never_ran"):
        assert int(summary.findtext(outcome)) == counted[outcome], outcome
    assert not (logs / "INCOMPLETE").exists()
    return cases


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]
