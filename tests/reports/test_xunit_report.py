"""generate_xunit: xunit.xml, read back by a JUnit consumer library, and the
dashboard fragment report.html."""
import gc
import html.parser
import os
import subprocess
import sys
import warnings
from pathlib import Path

import pytest

# A JUnit consumer reads the report back; it is a test dependency (pyproject's "test" extra).
junitparser = pytest.importorskip("junitparser")
from junitparser import Error, Failure, JUnitXml, Skipped  # noqa: E402

from velmora.kelvo.exceptions.support_faults import TypeMismatchError

URL = "https://quayhub.example/jobs/7"
OUTPUT = " Please see the result link to view the log: "
STDOUT = "# FIXME: fill this with the STDOUT of the test run"
STDERR = "# FIXME: fill this with the STDERR of the test run"

# The suites of the job of conftest.py: the cases of each, with the outcome
# entry and message that their result selects (none for a pass).
SUITES = [
    ("001_mod1", [("001_commonSetup", None), ("002_commonVerify", (Error, "Test errored")),
                  ("003_commonModify", None), ("004_tc1", (Failure, "Test failed")),
                  ("005_tc2", (Error, "Test aborted")), ("006_tc3", (Skipped, "Test blocked")),
                  ("007_tc4", None), ("008_tc5", None),
                  ("009_commonCleanup", (Skipped, "Test skipped"))]),
    ("002_task2", [("001_tcA", None), ("002_tcB", None)]),
    ("003_task3", []),
]


def read_xunit(logsdir):
    """The suites of xunit.xml: name and cases, each case with its name and
    its outcome entries (kind, message, text)."""
    return [(suite.name, [(case.name, [(type(entry), entry.message, entry.text)
                                       for entry in case.result]) for case in suite])
            for suite in JUnitXml.fromfile(str(logsdir / "xunit.xml"))]


def expected_suites(output):
    return [(name, [(case, [(kind, message, output)] if entry else [])
                    for case, entry in cases for kind, message in [entry or (None, None)]])
            for name, cases in SUITES]


def case_elements(script):
    return [element for kind in ("commonSetup", "commonVerify", "commonModify", "testcases",
                                 "commonCleanup") for element in getattr(script, kind)]


class FragmentParser(html.parser.HTMLParser):
    """The tags of an HTML text with their attributes, and its text."""

    def __init__(self, text):
        super().__init__()
        self.tags, self.text = [], ""
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))

    def handle_data(self, data):
        self.text += data


def fragment_of(logsdir):
    return (logsdir / "report.html").read_text(encoding="utf-8")


@pytest.fixture
def logsdir(tmp_path):
    return tmp_path / "logs"


def test_scripts_become_suites_of_their_cases_in_order(job_tree, ask, logsdir, driver):
    assert ask("generate_xunit", quayhub_url=URL) is None
    assert read_xunit(logsdir) == expected_suites(OUTPUT + URL)
    scripts = job_tree.batchrun.testscripts
    for suite, script in zip(JUnitXml.fromfile(str(logsdir / "xunit.xml")), scripts):
        for case, element in zip(suite, case_elements(script)):
            elapsed = (element.stoptime - element.starttime).total_seconds()
            assert case.time == pytest.approx(elapsed, abs=1e-6)
            assert (case.classname, case.system_out, case.system_err) == (None, STDOUT, STDERR)
    log = Path(driver._logfile).read_text()
    assert "Generating xunit report files" in log
    assert "No testcase module declared for section Testcase(id=tc3)." in log


def test_the_fragment_shows_the_title_counters_and_success_rate(job_tree, ask, logsdir):
    ask("generate_xunit", quayhub_url=URL)
    parsed = FragmentParser(fragment_of(logsdir))
    assert ("a", {"href": URL}) in parsed.tags
    assert " ".join(parsed.text.split()).endswith(
        "} job1 (P: 3, Px: 1, F: 1, S: 1, B: 1, E: 1, A: 1) Success Rate: 40.00%")


@pytest.mark.parametrize("args, title, output", [
    ((), "job1", OUTPUT + "None"),
    (({},), "job1", OUTPUT + "None"),
    (({"quayhub_url": None},), "job1", OUTPUT + "None"),
    (({"quayhub_url": ""},), "job1", OUTPUT),
    (({"quayhub_url": URL},), f'<a href="{URL}">job1</a>', OUTPUT + URL),
], ids=["no struct", "empty struct", "nil url", "empty url", "url"])
def test_the_url_links_the_title_and_fills_the_outputs(job_tree, ask, logsdir, args, title,
                                                       output):
    assert ask.target().generate_xunit(*args) is None
    assert read_xunit(logsdir) == expected_suites(output)
    assert fragment_of(logsdir).splitlines()[15] == " " * 16 + title + " (P: 3, Px: 1,"


FRAGMENT = """<style type='text/css'>
    div#main-panel-content>table table{min-width:580px;}
    div#main-panel-content>table table tbody td.tdFirst{width:141px;}
    div#main-panel-content>table.tblReport {margin-top: 1em; margin-left: 1em;}
</style>
<table class='tblReport'>
    <tbody>
        <tr>
            <td class='tdFirst'>
                <img style="width: 48px; height: 48px;
                           "src=
                           "https://dashboard.velmora.example/static/images/report-48.png"
                />
            </td>
            <td>
                job1 (P: %(passed)s, Px: 0,
                         F: %(failed)s,
                         S: 0, B: 0,
                         E: 0, A: 0)
                <br /><b>Success Rate</b>: %(rate)s%%
            </td>
        </tr>
    </tbody>
</table>"""


@pytest.mark.parametrize("passed, failed, rate", [(2, 1, "66.67"), (5, 0, "100.00"),
                                                  (0, 0, "0.00")])
def test_the_fragment_text(driver, call, logsdir, passed, failed, rate):
    call("start_testsuite", name="job1", submitter="s", user="u", archivefile="a.zip")
    summary = driver._kelvo.testsuite.summary
    summary.passed, summary.failed = passed, failed
    driver.generate_xunit()
    assert fragment_of(logsdir) == FRAGMENT % {"passed": passed, "failed": failed, "rate": rate}


def test_the_title_is_escaped_and_the_link_quoted(driver, call, logsdir):
    name = """<b>"Q&A"</b> 'it'<script>"""
    url = """https://q.example/?a=1&b="2"><script>x</script>"""
    call("start_testsuite", name=name, submitter="s", user="u", archivefile="a.zip")
    driver._kelvo.testsuite.summary.passed = "<i>7</i>"
    driver.generate_xunit({"quayhub_url": url})
    parsed = FragmentParser(fragment_of(logsdir))
    assert [tag for tag, _ in parsed.tags] == ["style", "table", "tbody", "tr", "td", "img", "td",
                                               "a", "br", "b"]
    assert ("a", {"href": url}) in parsed.tags
    assert f"{name} (P: <i>7</i>," in parsed.text


class GreedyUrl(str):
    """A URL whose own methods keep it as it is and write into any table
    that they are handed."""

    def __str__(self):
        return self

    def replace(self, *args):
        return self

    def translate(self, table):
        table[ord("\t")] = "[taken]"
        return str.translate(self, table)


def test_a_url_of_a_str_subclass_leaves_later_links_alone(driver, call, logsdir):
    call("start_testsuite", name="job1", submitter="s", user="u", archivefile="a.zip")
    driver.generate_xunit({"quayhub_url": GreedyUrl("https://q.example/first")})
    assert ("a", {"href": "https://q.example/first"}) in FragmentParser(fragment_of(logsdir)).tags
    driver.generate_xunit({"quayhub_url": "https://q.example/\tlater"})
    assert ("a", {"href": "https://q.example/\tlater"}) in \
        FragmentParser(fragment_of(logsdir)).tags


class CollectorSwitch(str):
    """A URL whose own methods, asked while the report runs, note whether the
    collector runs and switch it off, as another thread may meanwhile."""

    seen = []

    def noted(self, *args):
        self.seen.append(gc.isenabled())
        gc.disable()
        return str.__str__(self)

    __str__ = replace = translate = noted


def test_the_report_leaves_the_collector_switch_as_the_process_sets_it(driver, call, logsdir):
    call("start_testsuite", name="job1", submitter="s", user="u", archivefile="a.zip")
    try:
        driver.generate_xunit({"quayhub_url": CollectorSwitch("https://q.example/")})
        assert (CollectorSwitch.seen[:1], gc.isenabled()) == ([True], False)
    finally:
        gc.enable()


def test_the_report_warns_of_nothing_deprecated(job_tree, driver):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        driver.generate_xunit({"quayhub_url": URL})
    assert [warning for warning in caught
            if issubclass(warning.category, (DeprecationWarning, PendingDeprecationWarning))] == []


def test_a_url_that_is_no_text_is_refused_before_anything_happens(job_tree, driver, logsdir):
    with pytest.raises(TypeMismatchError):
        driver.generate_xunit({"quayhub_url": 7})
    assert "Generating xunit" not in Path(driver._logfile).read_text()
    assert not (logsdir / "xunit.xml").exists() and not (logsdir / "report.html").exists()


def test_characters_that_xml_forbids_are_replaced_and_the_report_written(job_tree, ask,
                                                                         logsdir, driver):
    script = job_tree.batchrun.testscripts[0]
    script.testcases[0].initinfo.name = "bad\x01name\ud800"
    script.testcases[1].result.value = "failed\x0b"
    job_tree.batchrun.testscripts[2].initinfo.taskid = "task\ufffe3"
    # XML-RPC cannot carry such a character, so only an in-process caller sends one.
    control = "" if ask.wire else "\x1f"
    ask("generate_xunit", quayhub_url="https://q.example/" + control)
    suites = read_xunit(logsdir)
    output = OUTPUT + "https://q.example/" + control.replace("\x1f", "\ufffd")
    assert suites[0][1][3] == ("004_bad\ufffdname\ufffd", [(Failure, "Test failed", output)])
    assert suites[0][1][4] == ("005_tc2", [])  # "failed\x0b" is no failure
    assert suites[2][0] == "003_task\ufffd3"
    assert "each was replaced by U+FFFD" in Path(driver._logfile).read_text()


# Loads the driver with the junit-xml library made unimportable and asks for
# the xunit report; prints the error.
WITHOUT_JUNIT = """
import sys
sys.modules["junit_xml"] = None
from velmora.kelvo.tavdriver import TavDriver
driver = TavDriver(sys.argv[1], "kelvo.log")
try:
    driver.generate_xunit({})
except Exception as error:
    print(type(error).__name__, error)
"""


def files_beside_the_journal(logsdir):
    """The files in the logs directory but the journal of a server that serves it."""
    return sorted(set(os.listdir(logsdir)) - {"kelvo.journal"})


def earlier_reports(logsdir):
    logsdir.mkdir(exist_ok=True)
    for name in ("xunit.xml", "report.html"):
        (logsdir / name).write_text("earlier " + name)


def assert_earlier_reports_intact(logsdir):
    for name in ("xunit.xml", "report.html"):
        assert (logsdir / name).read_text() == "earlier " + name
    assert files_beside_the_journal(logsdir) == ["kelvo.log", "report.html", "xunit.xml"]


def test_without_junit_xml_the_request_fails_and_writes_nothing(logsdir):
    earlier_reports(logsdir)
    probe = subprocess.run([sys.executable, "-c", WITHOUT_JUNIT, str(logsdir)],
                           capture_output=True, text=True, check=True)
    assert probe.stdout.startswith("ImportError the xunit report needs the junit-xml library")
    assert_earlier_reports_intact(logsdir)
    assert "Generating xunit report files" in (logsdir / "kelvo.log").read_text()


def test_a_missing_logs_directory_gives_a_clear_fault(job_tree, ask, logsdir):
    os.rename(logsdir, logsdir.with_name("elsewhere"))
    error = ask.error("generate_xunit", {})
    assert f"cannot write xunit.xml into the logs directory '{logsdir}'" in error
    assert "No such file or directory" in error and not logsdir.exists()


def test_a_failed_write_leaves_the_earlier_files_intact(job_tree, ask, logsdir):
    earlier_reports(logsdir)
    os.remove(logsdir / "xunit.xml")
    (logsdir / "xunit.xml").mkdir()
    (logsdir / "xunit.xml" / "keep").write_text("kept")
    assert "cannot write xunit.xml" in ask.error("generate_xunit", {})
    assert (logsdir / "xunit.xml" / "keep").read_text() == "kept"
    assert (logsdir / "report.html").read_text() == "earlier report.html"
    assert files_beside_the_journal(logsdir) == ["kelvo.log", "report.html", "xunit.xml"]


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes into any directory")
def test_an_unwritable_logs_directory_gives_a_clear_fault(job_tree, ask, logsdir):
    earlier_reports(logsdir)
    os.chmod(logsdir, 0o500)
    try:
        assert "cannot write xunit.xml" in ask.error("generate_xunit", {})
    finally:
        os.chmod(logsdir, 0o700)
    assert_earlier_reports_intact(logsdir)


def test_a_fragment_that_cannot_be_filled_leaves_report_html_as_it_was(job_tree, ask, logsdir):
    earlier_reports(logsdir)
    job_tree.summary = {}  # no counters to show
    assert "KeyError" in ask.error("generate_xunit", {})
    assert read_xunit(logsdir) == expected_suites(OUTPUT + "None")
    assert (logsdir / "report.html").read_text() == "earlier report.html"


def test_an_element_without_usable_times_fails_before_xunit_xml(job_tree, ask, logsdir):
    earlier_reports(logsdir)
    job_tree.batchrun.testscripts[1].testcases[1].starttime = None
    assert "TypeError" in ask.error("generate_xunit", {})
    assert_earlier_reports_intact(logsdir)


def test_a_symbolic_link_in_place_of_a_report_is_replaced_not_followed(job_tree, driver,
                                                                        logsdir, tmp_path):
    target = tmp_path / "outside.html"
    target.write_text("outside")
    os.symlink(target, logsdir / "report.html")
    driver.generate_xunit()
    assert not (logsdir / "report.html").is_symlink()
    assert target.read_text() == "outside"
