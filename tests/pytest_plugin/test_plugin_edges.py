"""The pytest plugin at the edges of a run: interrupted by a terminal's
Ctrl-C, a stalled or vanished server, tests that attack the process, reruns
and crash reports, two runs into one directory. Whatever happens, pytest's
own outcome, exit status, summary and junitxml stay as they are without the
plugin, and DIR tells the truth about the last run."""
import os
import signal
import socket
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

import pytest
from plugin_runs import RUN_LIMIT, WORKERS, assert_reports_agree, details, plugin_args, run

pytest_plugins = ["pytester"]


def pytest_command(*args):
    return [sys.executable, "-m", "pytest", *plugin_args(), "-p", "no:cacheprovider",
            "--kelvo-logs=logs", "--junitxml=junit.xml", *args]


def wait_for(path):
    deadline = time.monotonic() + RUN_LIMIT
    while not path.exists():
        assert time.monotonic() < deadline, f"{path} did not appear"
        time.sleep(0.05)


def summary_line(result):
    return [line for line in result.outlines if line.startswith("kelvo:")]


# Runs the command that follows with SIGINT's default action.
WITH_SIGINT = ("import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); "
               "os.execv(sys.argv[1], sys.argv[1:])")


def ctrl_c_in_a_terminal(pytester, workers, sign, then):
    """Runs pytest on the suite and presses Ctrl-C `then` seconds after the
    file `sign` appears; the process and its output."""
    # A terminal sends SIGINT to every process of its foreground group, which
    # does not ignore it (as this test's own runner may, and an ignored
    # signal stays ignored across exec).
    process = subprocess.Popen([sys.executable, "-c", WITH_SIGINT, *pytest_command(*workers)],
                               cwd=pytester.path, start_new_session=True,
                               stdout=subprocess.PIPE, text=True)
    try:
        wait_for(sign)
        time.sleep(then)
        os.killpg(process.pid, signal.SIGINT)
        return process, process.communicate(timeout=RUN_LIMIT)[0]
    finally:
        process.kill()


# --- A terminal's Ctrl-C, and a run where SIGINT is ignored ---------------

WAITING_SUITE = '''
import pathlib
import time

def test_first():
    pass

def test_waits():
    pathlib.Path({started!r}).touch()
    time.sleep(120)
'''


@pytest.mark.parametrize("workers", WORKERS.values(), ids=WORKERS.keys())
def test_ctrl_c_in_a_terminal_leaves_the_reports_with_the_interrupted_test_aborted(
        pytester, workers):
    started = pytester.path / "started"
    pytester.makepyfile(test_wait=WAITING_SUITE.format(started=str(started)))
    process, output = ctrl_c_in_a_terminal(pytester, workers, started, 0.5)
    assert process.returncode == pytest.ExitCode.INTERRUPTED
    logs = pytester.path / "logs"
    assert f"kelvo: reports in {logs}" in output
    assert not (logs / "INCOMPLETE").exists()
    cases = details(logs / "ResultsDetails.xml")
    assert cases["test_wait.py::test_first"] == [("passed", {})]
    assert cases["test_wait.py::test_waits"] == [("aborted", {})]


STALLED_CLOSING_CONFTEST = '''
import pathlib
import time

import pytest

from velmora.kelvo.pytest_plugin import job

def stalls(self, late_tests):
    time.sleep(600)

job.Job.close_job = stalls
finish_closing = job.Job.finish_closing

def waits_for_the_closing(self):
    pathlib.Path("waiting").touch()
    finish_closing(self)

job.Job.finish_closing = waits_for_the_closing

@pytest.hookimpl(tryfirst=True)
def pytest_terminal_summary(config):
    if not hasattr(config, "workerinput"):
        pathlib.Path("summary").touch()
        time.sleep({summary_time})
'''


@pytest.mark.parametrize("workers", WORKERS.values(), ids=WORKERS.keys())
def test_ctrl_c_while_the_reporting_ends_cuts_it_short_and_pytest_ends_as_its_own(
        pytester, workers):
    pytester.makeconftest(STALLED_CLOSING_CONFTEST.format(summary_time=0))
    pytester.makepyfile(test_fine="def test_fine(): pass\n")
    process, output = ctrl_c_in_a_terminal(pytester, workers, pytester.path / "waiting", 1)
    assert process.returncode == pytest.ExitCode.OK
    assert "interrupted (Ctrl-C)" in output
    assert (pytester.path / "junit.xml").exists()
    assert "interrupted (Ctrl-C)" in (pytester.path / "logs" / "INCOMPLETE").read_text()


def test_ctrl_c_in_pytest_s_own_summary_ends_it_as_without_the_plugin(pytester):
    """A Ctrl-C that cuts pytest's own end short ends pytest at once, as
    without the plugin (by SIGINT), and the run's end waits for nothing."""
    pytester.makeconftest(STALLED_CLOSING_CONFTEST.format(summary_time=600))
    pytester.makepyfile(test_fine="def test_fine(): pass\n")
    process, _ = ctrl_c_in_a_terminal(pytester, [], pytester.path / "summary", 0.5)
    assert process.returncode == -signal.SIGINT
    incomplete = (pytester.path / "logs" / "INCOMPLETE").read_text()
    assert "pytest_sessionfinish: interrupted (Ctrl-C)" in incomplete
    last = (pytester.path / "logs" / "kelvo.log").read_text().splitlines()[-1]
    assert last.endswith("INFO: Kelvo server stopped by SIGTERM")


def test_a_run_that_ignores_sigint_stops_its_server_cleanly(pytester):
    """A background job of a non-interactive shell ignores SIGINT, and so
    does every process it starts, the run's server among them."""
    pytester.makepyfile(test_fine="def test_fine(): pass\n")
    finished = subprocess.run(pytest_command(), cwd=pytester.path, capture_output=True,
                              timeout=RUN_LIMIT,
                              preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    assert finished.returncode == pytest.ExitCode.OK
    logs = pytester.path / "logs"
    assert not (logs / "INCOMPLETE").exists()
    last = (logs / "kelvo.log").read_text().splitlines()[-1]
    assert last.endswith("INFO: Kelvo server stopped by SIGTERM")


# --- A server that stalls or never answers ----------------------------------

def test_a_harness_server_that_never_answers_is_a_usage_error(pytester):
    pytester.makepyfile(test_fine="def test_fine(): pass\n")
    with socket.socket() as silent:  # takes connections, never reads them
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        address = "127.0.0.1:{}".format(silent.getsockname()[1])
        result = pytester.runpytest_subprocess(*plugin_args(), f"--kelvo-server={address}",
                                               timeout=RUN_LIMIT)
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines([f"ERROR: kelvo: the report server at {address} cannot be "
                                 "reached*timed out*"])
    assert not (pytester.path / "kelvo-logs").exists()


# --- Tests that attack the process -----------------------------------------

# A test's attack, and the options that pytest needs to survive it itself.
HOSTILE_TESTS = {
    "replaces threading.Thread": ("import threading\n"
                                  "class Broken:\n"
                                  "    def __init__(self, *args, **named):\n"
                                  "        raise RuntimeError('no threads here')\n"
                                  "threading.Thread = Broken\n", []),
    "closes every file descriptor": ("import os\nos.closerange(3, 4096)\n",
                                     ["-s", "-p", "no:logging", "-p", "no:faulthandler"]),
    # For a second, while the server starts, the job opens and the first
    # test's requests leave: some are caught part-way.
    "closes every file descriptor again and again": (
        "import os, time\n"
        "end = time.monotonic() + 1\n"
        "while time.monotonic() < end:\n"
        "    os.closerange(3, 4096)\n",
        ["-s", "-p", "no:logging", "-p", "no:faulthandler"]),
    "forks a child that ends its session": ("import os, sys\n"
                                            "child = os.fork()\n"
                                            "if child == 0:\n"
                                            "    sys.exit(0)\n"
                                            "os.waitpid(child, 0)\n", []),
}


@pytest.mark.parametrize("attack, survives", HOSTILE_TESTS.values(), ids=HOSTILE_TESTS.keys())
def test_a_hostile_test_changes_nothing_of_pytests_run(pytester, attack, survives):
    body = "".join(f"    {line}\n" for line in attack.splitlines())
    pytester.makepyfile(test_hostile=f"def test_before(): pass\n"
                                     f"def test_hostile():\n{body}"
                                     f"def test_after(): pass\n")
    result = run(pytester, *survives)
    result.assert_outcomes(passed=3)
    assert result.ret == pytest.ExitCode.OK
    assert len(summary_line(result)) == 1
    assert_reports_agree(pytester.path / "logs", pytester.path / "junit.xml")


REMOVING_CONFTEST = '''
import glob
import os
import shutil
import tempfile
import time

from velmora.kelvo.pytest_plugin import own_server, rendezvous

# The server starts a second late, so that xdist's workers learn its address
# from the file that publishes it, and they look for that file once a second.
own_server.SERVER_PROGRAM = "import time; time.sleep(1); " + own_server.SERVER_PROGRAM
rendezvous.WAIT_POLL = 1
RUNS_FOLDERS = os.path.join(tempfile.gettempdir(), "kelvo-*")

def remove_the_runs_folders():
    for folder in glob.glob(RUNS_FOLDERS):
        shutil.rmtree(folder)

def pytest_sessionstart(session):
    # Before the server is ready.
    if not hasattr(session.config, "workerinput"):
        remove_the_runs_folders()

def pytest_runtest_call(item):
    # Once the server's address is published there.
    if item.name == "test_first":
        deadline = time.monotonic() + 60
        while not glob.glob(os.path.join(RUNS_FOLDERS, "server")):
            assert time.monotonic() < deadline
            time.sleep(0.01)
        remove_the_runs_folders()
'''


@pytest.mark.parametrize("workers", WORKERS.values(), ids=WORKERS.keys())
def test_a_removed_temporary_folder_loses_no_report(pytester, monkeypatch, workers):
    monkeypatch.setenv("TMPDIR", str(pytester.mkdir("tmp")))
    pytester.makeconftest(REMOVING_CONFTEST)
    pytester.makepyfile(test_fine="def test_first(): pass\ndef test_second(): pass\n")
    result = run(pytester, *workers)
    result.assert_outcomes(passed=2)
    assert_reports_agree(pytester.path / "logs", pytester.path / "junit.xml")


DIR_REMOVING_CONFTEST = '''
import os
import pathlib
import shutil
import signal
import time

def server_pid():
    """The process id that the server's log names in its ready line."""
    deadline = time.monotonic() + 60
    log = pathlib.Path("logs/kelvo.log")
    while time.monotonic() < deadline:
        for line in (log.read_text() if log.exists() else "").splitlines():
            if "ready to receive requests" in line:
                return int(line.split()[2])
        time.sleep(0.05)

def pytest_runtest_call(item):
    # A test removes DIR, and the server goes away: a fault to write there.
    if item.name == "test_removes":
        pid = server_pid()
        shutil.rmtree("logs")
        os.kill(pid, signal.SIGKILL)
'''


def test_a_fault_after_a_test_removed_dir_is_written_into_dir_again(pytester):
    pytester.makeconftest(DIR_REMOVING_CONFTEST)
    pytester.makepyfile(test_remove="def test_removes(): pass\n"
                                    "def test_after(): pass\n")
    result = run(pytester)
    result.assert_outcomes(passed=2)
    assert result.ret == pytest.ExitCode.OK
    result.stdout.fnmatch_lines(["kelvo: reports in * (INCOMPLETE: *)"])
    assert (pytester.path / "logs" / "INCOMPLETE").exists()
    assert (pytester.path / "junit.xml").exists()


# --- DIR that cannot serve, or that another run holds -----------------------

@pytest.mark.parametrize("made, logsdir", [
    ("a file", "logs"),
    ("a file", "logs/below"),
], ids=["a file", "below a file"])
@pytest.mark.parametrize("workers", WORKERS.values(), ids=WORKERS.keys())
def test_a_logs_directory_that_cannot_serve_is_a_usage_error(pytester, workers, made, logsdir):
    (pytester.path / "logs").write_text("not a directory")
    pytester.makepyfile(test_fine="def test_fine(): pass\n")
    result = pytester.runpytest_subprocess(*plugin_args(), f"--kelvo-logs={logsdir}", *workers,
                                           timeout=RUN_LIMIT)
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines([f"ERROR: kelvo: the logs directory {pytester.path / logsdir} "
                                 "cannot be made: *"])
    assert "INTERNALERROR" not in result.stdout.str() + result.stderr.str()


def test_a_second_run_into_the_same_directory_is_refused(pytester):
    started = pytester.path / "started"
    pytester.makepyfile(test_wait=f"import pathlib, time\n"
                                  f"def test_waits():\n"
                                  f"    started = pathlib.Path({str(started)!r})\n"
                                  f"    started.touch()\n"
                                  f"    deadline = time.monotonic() + {RUN_LIMIT / 2}\n"
                                  f"    while started.exists() and time.monotonic() < deadline:\n"
                                  f"        time.sleep(0.05)\n")
    first = subprocess.Popen(pytest_command("test_wait.py"), cwd=pytester.path,
                             stdout=subprocess.PIPE, text=True)
    try:
        wait_for(started)
        second = pytester.runpytest_subprocess(*plugin_args(), "--kelvo-logs=logs",
                                               "test_wait.py")
        started.unlink(missing_ok=True)
        first.communicate(timeout=RUN_LIMIT)
    finally:
        first.kill()
    assert second.ret == pytest.ExitCode.USAGE_ERROR
    second.stderr.fnmatch_lines([f"ERROR: kelvo: another run is reporting into "
                                 f"{pytester.path / 'logs'}"])
    assert first.returncode == pytest.ExitCode.OK
    assert_reports_agree(pytester.path / "logs", pytester.path / "junit.xml")


FAILED_START_CONFTEST = '''
from velmora.kelvo.pytest_plugin import own_server

own_server.SERVER_PROGRAM = "raise SystemExit(3)"
'''


def test_dir_tells_the_truth_about_the_last_run(pytester):
    pytester.makepyfile(test_fine="def test_fine(): pass\n")
    logs = pytester.path / "logs"
    run(pytester)
    assert (logs / "ResultsDetails.xml").exists() and not (logs / "INCOMPLETE").exists()
    # An incomplete run after a complete one leaves none of the old reports.
    conftest = pytester.makeconftest(FAILED_START_CONFTEST)
    run(pytester)
    assert (logs / "INCOMPLETE").exists()
    assert not [name for name in ("ResultsDetails.xml", "ResultsSummary.xml", "xunit.xml",
                                  "report.html", "log.html") if (logs / name).exists()]
    # A complete run after an incomplete one leaves no marker.
    conftest.unlink()
    run(pytester)
    assert (logs / "ResultsDetails.xml").exists() and not (logs / "INCOMPLETE").exists()


def test_the_server_log_is_never_written_through_a_symbolic_link(pytester):
    target = pytester.path / "elsewhere.txt"
    target.write_text("kept\n")
    pytester.mkdir("logs")
    (pytester.path / "logs" / "kelvo.log").symlink_to(target)
    pytester.makepyfile(test_fine="def test_fine(): pass\n")
    result = run(pytester)
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines(["ERROR: kelvo: */logs/kelvo.log is a symbolic link*"])
    assert target.read_text() == "kept\n"


def test_the_ini_logs_directory_is_relative_to_the_ini_file(pytester, monkeypatch):
    pytester.makeini("[pytest]\nkelvo_logs = logs\n")
    pytester.makepyfile(test_fine="def test_fine(): pass\n")
    monkeypatch.chdir(pytester.mkdir("elsewhere"))
    result = pytester.runpytest_subprocess(*plugin_args(), str(pytester.path),
                                           timeout=RUN_LIMIT)
    result.assert_outcomes(passed=1)
    assert (pytester.path / "logs" / "ResultsDetails.xml").exists()
    assert not (pytester.path / "elsewhere" / "logs").exists()


# --- Reports that pytest's plugins make --------------------------------------

CRASH_CONFTEST = '''
import pytest

@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    # As pytest-forked reports a test whose process crashed.
    if item.name != "test_crashes":
        return None
    item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    report = pytest.TestReport(item.nodeid, item.location, {}, "failed", "crashed", "???")
    item.ihook.pytest_runtest_logreport(report=report)
    item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    return True
'''


@pytest.mark.parametrize("workers", WORKERS.values(), ids=WORKERS.keys())
def test_a_crash_report_closes_its_test(pytester, workers):
    pytester.makeconftest(CRASH_CONFTEST)
    pytester.makepyfile(test_crash="import pytest\n"
                                   "def test_before(): pass\n"
                                   "def test_crashes(): pass\n"
                                   "@pytest.mark.parametrize('n', range(6))\n"
                                   "def test_after(n): pass\n")
    result = run(pytester, *workers)
    result.assert_outcomes(passed=7, failed=1)
    cases = assert_reports_agree(pytester.path / "logs", pytester.path / "junit.xml")
    assert cases["test_crash.py::test_crashes"] == [("errored", {})]


FLAKY_SUITE = '''
import pathlib

def test_flaky(tmp_path_factory):
    tried = pathlib.Path({tried!r})
    if not tried.exists():
        tried.touch()
        assert False, "the first try fails"

def test_fine():
    pass

def test_always_fails():
    assert False
'''


@pytest.mark.parametrize("workers", WORKERS.values(), ids=WORKERS.keys())
def test_a_rerun_counts_its_final_attempt_as_junitxml_does(pytester, workers):
    pytester.makepyfile(test_flaky=FLAKY_SUITE.format(tried=str(pytester.path / "tried")))
    result = run(pytester, "--reruns", "2", *workers)
    result.stdout.fnmatch_lines(["*= 1 failed, 2 passed, 3 rerun in *"])
    logs = pytester.path / "logs"
    assert details(logs / "ResultsDetails.xml") == {
        "test_flaky.py::test_flaky": [("passed", {})],
        "test_flaky.py::test_fine": [("passed", {})],
        "test_flaky.py::test_always_fails": [("failed", {})]}
    junit = ET.parse(pytester.path / "junit.xml").getroot().find("testsuite")
    summary = ET.parse(logs / "ResultsSummary.xml").getroot()
    assert (summary.findtext("failed"), summary.findtext("total")) == (
        junit.get("failures"), junit.get("tests"))
    assert "the first try fails" in (logs / "log.html").read_text()


@pytest.mark.parametrize("workers", WORKERS.values(), ids=WORKERS.keys())
def test_text_that_xml_cannot_carry_is_sent_as_junitxml_writes_it(pytester, workers):
    pytester.makeini("[pytest]\n"
                     "disable_test_id_escaping_and_forfeit_all_rights_to_community_support"
                     " = true\n")
    pytester.makepyfile(test_raw="import pytest\n"
                                 "@pytest.mark.parametrize('n', [1, 2], "
                                 "ids=['esc\\x1b[0m', 'bell\\x07'])\n"
                                 "def test_raw(n): pass\n"
                                 "def test_after(): pass\n")
    result = run(pytester, "--kelvo-suite-name=suite\x01name", *workers)
    result.assert_outcomes(passed=3)
    logs = pytester.path / "logs"
    assert details(logs / "ResultsDetails.xml") == {
        "test_raw.py::test_raw[esc#x1B[0m]": [("passed", {})],
        "test_raw.py::test_raw[bell#x07]": [("passed", {})],
        "test_raw.py::test_after": [("passed", {})]}
    assert ET.parse(logs / "ResultsSummary.xml").getroot().findtext("jobName") == "suite#x01name"
    assert not (logs / "INCOMPLETE").exists()


# --- Where the run names DIR -------------------------------------------------

@pytest.mark.parametrize("args, suite, stream", [
    ([], "import pytest\ndef test_stops(): pytest.exit('enough', returncode=3)\n", "stdout"),
    (["-p", "no:terminal"], "def test_fine(): pass\n", "stderr"),
], ids=["pytest.exit", "no terminal"])
def test_the_run_names_dir_without_a_terminal_summary(pytester, args, suite, stream):
    pytester.makepyfile(test_end=suite)
    result = run(pytester, *args)
    getattr(result, stream).fnmatch_lines([f"kelvo: reports in {pytester.path / 'logs'}*"])
