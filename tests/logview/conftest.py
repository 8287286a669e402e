"""Fixtures of the log view tests: small jobs built from report elements, log
files with known bytes, and the page data that generate_html hands to its
template."""
import itertools
import types

import jinja2

import pytest

from velmora.kelvo.logview import pagewright
from velmora.kelvo.testscript import TestScript
from velmora.kelvo.testsuite import TestSuite


def new_job(name="job1"):
    """A testsuite with its name set and no test scripts."""
    suite = TestSuite()
    suite.initinfo.set_args(name=name)
    return suite


def add_script(suite, name="script.py", taskid="task1"):
    script = TestScript("/logs/script.log")
    suite.batchrun.add_testscript(script, taskid)
    script.set_parent(suite.batchrun)
    script.initinfo.set_args(script={"name": name})
    return script


def log_slice(element, path, begin=0, size=-1):
    """Points the element's log-file section at `path`, bytes begin..begin+size."""
    element.get_logfile().set_args(filepath=str(path), begin=begin, size=size)
    return element


@pytest.fixture
def job():
    return new_job


@pytest.fixture
def script_of():
    return add_script


@pytest.fixture
def sliced():
    return log_slice


@pytest.fixture
def log_file(tmp_path):
    """A log file holding the given bytes (text is written as UTF-8)."""
    numbers = itertools.count()

    def write(content=b""):
        path = tmp_path / f"log{next(numbers)}.log"
        path.write_bytes(content.encode() if isinstance(content, str) else content)
        return path

    return write


@pytest.fixture
def page_data(monkeypatch):
    """generate_html of a testsuite, returning the page data that it hands to
    the template. The template engine is replaced by one that records how it
    was asked and renders nothing."""
    calls = []

    class Template:
        def render(self, page_info):
            calls.append(("render", page_info))
            return "rendered page"

    class Environment:
        def __init__(self, loader, **settings):
            calls.append(("environment", loader))
            self.filters = {}

        def get_template(self, name):
            calls.append(("template", name))
            return Template()

    engine = types.SimpleNamespace(
        PackageLoader=lambda package, folder: ("loader", package, folder),
        Environment=Environment)
    monkeypatch.setattr(pagewright, "jinja2", engine)

    def build(suite):
        calls.clear()
        assert pagewright.generate_html(suite) == "rendered page"
        assert calls[:2] == [("environment", ("loader", "velmora.kelvo.logview", "templates")),
                             ("template", "log_view_template.html")]
        return calls[-1][1]

    return build


#: Names with markup characters that the sample job carries; the page must
#: show each as text.
MARKUP_NAMES = {
    "job": 'Nightly <regression> & "smoke"',
    "script": "login<script>alert(1)</script>.py",
    "shared part": "connect & <auth>",
    "testcase": "Logout 'quoted' <b>bold</b>",
    "description": "checks that <i>logout</i> & re-login work",
    "log": "Traceback <boom> & \"more\"\nAssertionError: 1 != 2\n",
}


def build_sample_job(write_log):
    """A small job: two scripts, a common setup with shared parts, passed,
    failed, errored and skipped testcases with sections and log slices, one
    common cleanup, and names with markup characters.

    Returns the testsuite and the display names of its items, script by script.
    """
    suite = new_job(MARKUP_NAMES["job"])
    suite.initinfo.set_args(submitter="rigkeeper", user="qa")
    log = write_log("")

    def logged(element, text, result):
        begin = log.stat().st_size
        with open(log, "a", encoding="utf-8") as stream:
            stream.write(text)
        log_slice(element, log, begin, len(text.encode()))
        element.set_args(result={"value": result})
        return element

    first = add_script(suite, MARKUP_NAMES["script"], "task1")
    setup = first.add_trialsegment(sectionid="commonSetup")
    logged(setup.add_sharedpart(name=MARKUP_NAMES["shared part"]), "connected\n", "passed")
    logged(setup.add_sharedpart(name="load fixtures"), "loaded 3 fixtures\n", "passed")
    setup.set_args(result={"value": "passed"})
    cases = [("tc1", "Login", "passed"), ("tc2", MARKUP_NAMES["testcase"], "failed")]
    scripts = [(first, cases), (add_script(suite, "billing.py", "task2"),
                                [("b1", "Invoice", "passed"), ("b2", "Refund", "errored"),
                                 ("b3", "b3", "skipped")])]
    for script, script_cases in scripts:
        for tcid, name, result in script_cases:
            case = script.add_testcase(tcid=tcid, name=name, swversion="4.2.1", hwversion="rev B",
                                       description=MARKUP_NAMES["description"])
            logged(case.add_trialsegment(sectionid="setup"), f"{name}: setting up\n", "passed")
            text = MARKUP_NAMES["log"] if result != "passed" else f"{name}: all good\n"
            logged(case.add_trialsegment(sectionid="section1"), text, result)
            case.set_args(result={"value": result})
    cleanup = first.add_trialsegment(sectionid="commonCleanup")
    cleanup.set_args(result={"value": "passed"})
    suite.summary.set_args(passed=2, failed=1, errored=1, skipped=1)
    names = [["commonSetup", "tc1: Login", f"tc2: {MARKUP_NAMES['testcase']}", "commonCleanup"],
             ["b1: Invoice", "b2: Refund", "b3"]]
    return suite, names


@pytest.fixture
def sample_job(log_file):
    return build_sample_job(log_file)


@pytest.fixture
def markup_names():
    return MARKUP_NAMES


@pytest.fixture
def page_environment(monkeypatch):
    """The Jinja environment, with its filters, in which generate_html renders
    the page."""
    made = []

    def environment(**settings):
        made.append(jinja2.Environment(**settings))
        return made[-1]

    monkeypatch.setattr(pagewright, "jinja2", types.SimpleNamespace(
        PackageLoader=jinja2.PackageLoader, Environment=environment))
    pagewright.generate_html(new_job())
    return made[0]
