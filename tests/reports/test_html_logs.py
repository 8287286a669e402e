"""generate_html_logs: the log view page of the caller's testsuite, written
whole to the file that the request names."""
import os
import re
import shutil
import subprocess

import pytest

from velmora.kelvo.exceptions.kelvo_faults import UnknownClientError
from velmora.kelvo.exceptions.support_faults import TypeMismatchError


@pytest.fixture
def suite_open(call):
    call("start_testsuite", name="job <1> & 'all'", submitter="s", user="u", archivefile="a")


def test_page_of_the_testsuite_is_written(driver, call, suite_open, tmp_path):
    page = tmp_path / "page.html"
    page.write_text("old page")
    assert call("generate_html_logs", file=str(page)) is None
    text = page.read_text(encoding="utf-8")
    assert "job &lt;1&gt; &amp; " in text and "old page" not in text
    assert [name for name in os.listdir(tmp_path) if name.startswith(".kelvo-")] == []


def test_a_client_below_gets_its_ancestors_testsuite(driver, suite_open, tmp_path):
    driver.register_client("h", "2", "h", "1")
    page = tmp_path / "page.html"
    driver.generate_html_logs({"clienthost": "h", "pid": "2", "file": str(page)})
    assert page.exists()


def test_without_a_current_context_nothing_is_written(driver, call, tmp_path):
    assert call("generate_html_logs", file=str(tmp_path / "page.html")) is None
    assert not (tmp_path / "page.html").exists()


def test_a_context_that_is_no_testsuite_leaves_the_file_alone(driver, call, job, tmp_path):
    page = tmp_path / "page.html"
    page.write_text("earlier page")
    with pytest.raises(Exception):
        call("generate_html_logs", file=str(page))
    assert page.read_text() == "earlier page"


# The tag by which the refusal names each kind of current context.
CONTEXT_TAGS = {"job execution": "batchrun", "test script": "testscript", "testcase": "testcase"}


def test_a_context_that_is_no_testsuite_is_named_in_the_refusal(ask, context_chain, tmp_path):
    page = str(tmp_path / "page.html")
    for kind, request, values in context_chain:
        ask(request, **values)
        if kind == "testsuite":
            continue
        text = ask.error("generate_html_logs", dict(ask.client, file=page))
        assert ("the log view is built for a testsuite; the current context of client "
                f"(host: h, pid: 1) is a {CONTEXT_TAGS[kind]}") in text
        assert "AttributeError" not in text
    assert not os.path.exists(page)


@pytest.mark.parametrize("values, error", [({"file": 5}, TypeMismatchError),
                                           ({"pid": 1, "file": "x"}, TypeMismatchError),
                                           ({}, Exception)])
def test_a_bad_struct_is_refused(driver, call, suite_open, values, error):
    with pytest.raises(error):
        driver.generate_html_logs(dict({"clienthost": "h", "pid": "1"}, **values))


def test_an_unknown_client_is_refused(driver, suite_open, tmp_path):
    with pytest.raises(UnknownClientError):
        driver.generate_html_logs({"clienthost": "h", "pid": "9", "file": str(tmp_path / "p")})


@pytest.mark.parametrize("target", ["missing/page.html", None], ids=["missing folder", "nil"])
def test_an_unwritable_file_fails_and_leaves_nothing(driver, call, suite_open, tmp_path, target):
    with pytest.raises(Exception):
        call("generate_html_logs", file=None if target is None else str(tmp_path / target))
    assert os.listdir(tmp_path) == ["logs"]


def test_a_symbolic_link_is_replaced_not_written_through(driver, call, suite_open, tmp_path):
    elsewhere = tmp_path / "elsewhere.txt"
    elsewhere.write_text("not a page")
    link = tmp_path / "page.html"
    link.symlink_to(elsewhere)
    call("generate_html_logs", file=str(link))
    assert elsewhere.read_text() == "not a page"
    assert not link.is_symlink() and "<html" in link.read_text().lower()


def drive_job(server, log):
    """Two scripts, testcases with sections logging into a growing file, a
    failed testcase and names with markup, sent over the wire."""
    me = {"clienthost": "h", "pid": "1"}
    send = lambda request, **values: getattr(server, request)(dict(me, **values))
    server.register_client("h", "1", "none", "0")
    send("start_testsuite", name="nightly <b>", submitter="s", user="u", archivefile="a")
    send("start_batchrun")
    for script in ("alpha.py", "beta & gamma.py"):
        send("start_testscript", logfilepath=str(log))
        for n, result in enumerate(["passed", "failed", "passed"]):
            send("start_testcase", tcid=f"{script}-tc{n}", logfilepath=str(log),
                 name=f"case <{n}> of {script}")
            send("start_trialsegment", sectionid="setup", logfilepath=str(log))
            with open(log, "a") as out:
                out.write(f"log of {script} case {n}: <tag> & done\n")
            send("stop_trialsegment", result={"value": result})
            send("stop_testcase", result={"value": result})
        send("stop_testscript")
    send("stop_batchrun")
    return send


@pytest.mark.slow
@pytest.mark.skipif(shutil.which("chromium") is None,
                    reason="chromium is not installed (Debian: apt-get install chromium)")
def test_page_of_a_job_over_the_wire_loads_in_a_browser(served, tmp_path, log_view_page):
    log = tmp_path / "job.log"
    log.write_text("")
    page = log_view_page(drive_job(served, log))
    browser = ["chromium", "--headless", "--no-sandbox", "--disable-gpu",
               "--enable-logging=stderr", "--v=0", "--window-size=1280,1500"]
    shown = subprocess.run(browser + ["--dump-dom", page.as_uri()], capture_output=True,
                           text=True, timeout=120, check=True)
    assert not [line for line in shown.stderr.splitlines() if ":CONSOLE" in line]
    for script in ("alpha.py", "beta &amp; gamma.py"):
        for n in range(3):
            assert f"case &lt;{n}&gt; of {script}" in shown.stdout
            assert f"log of {script} case {n}: &lt;tag&gt; &amp; done" in shown.stdout
    screenshot = tmp_path / "page.png"
    subprocess.run(browser + [f"--screenshot={screenshot}", page.as_uri()], capture_output=True,
                   timeout=120, check=True)
    assert screenshot.stat().st_size > 0


def labelled_figures(page, label_id):
    """The figures of the list that the caption `label_id` labels, by name."""
    caption = re.search(rf'<p class="facts-note" id="{label_id}">([^<]*)</p>\s*'
                        rf'<dl class="facts" aria-labelledby="{label_id}">(.*?)</dl>', page, re.S)
    pairs = re.findall(r"<dt>([^<]*)</dt><dd[^>]*>([^<]*)</dd>", caption.group(2))
    return caption.group(1), {name: int(value) for name, value in pairs}


def test_every_figure_says_what_it_counts(driver, call, job, log_view_page):
    """The header's results count a testcase, its subtest and the test
    script itself; the rows of the page are the testcases and common
    sections, and their sections."""
    call("start_testcase", tcid="tc1", logfilepath=job)
    call("start_trialsegment", sectionid="setup", logfilepath=job)
    call("stop_trialsegment", result={"value": "passed"})
    call("start_subtest", subtcid="tc1.1", logfilepath=job)
    call("stop_subtest", result={"value": "failed"})
    call("stop_testcase", result={"value": "passed"})
    call("set_result", result={"value": "passed"})
    call("stop_testscript")
    call("stop_batchrun")
    text = log_view_page(call).read_text(encoding="utf-8")
    assert labelled_figures(text, "results-note") == (
        "Results counted over the job's testcases, subtests and test scripts",
        {"Passed": 2, "Failed": 1, "Skipped": 0, "Total": 3})
    assert labelled_figures(text, "page-note") == (
        "Listed on this page", {"Testcases": 1, "Common sections": 0, "Sections": 1})
