"""The run's own server dies in mid-run (SIGKILL, as an out-of-memory kill
or a crash ends it): the plugin starts it again, resuming the job from its
journal, and every process goes on reporting to it, so that the reports
hold every test with pytest's outcome."""
import os
import signal

import pytest
from plugin_runs import WORKERS, assert_reports_agree, run
from test_plugin_edges import ctrl_c_in_a_terminal

pytest_plugins = ["pytester"]

# Kills the run's newest server as the controlling process learns of the
# tests named in KILLED_AFTER, while the processes that run tests report.
KILLING_CONFTEST = '''
import os
import pathlib
import signal
import time

KILLED_AFTER = {killed_after!r}
killed = []
controlling = []


def pytest_configure(config):
    controlling.append(not hasattr(config, "workerinput"))


def newest_server_pid():
    """The process id of the newest server that its log names ready, once
    it is not one killed already and the journal holds tests."""
    log, journal = pathlib.Path("logs/kelvo.log"), pathlib.Path("logs/kelvo.journal")
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        ready = [int(line.split()[2]) for line in
                 (log.read_text() if log.exists() else "").splitlines()
                 if "ready to receive requests" in line]
        testing = journal.exists() and b"start_testcase" in journal.read_bytes()
        if testing and ready and ready[-1] not in killed:
            return ready[-1]
        time.sleep(0.05)
    raise RuntimeError("no server is ready")


def pytest_runtest_logreport(report):
    if controlling[0] and report.when == "teardown" and report.nodeid in KILLED_AFTER:
        killed.append(newest_server_pid())
        os.kill(killed[-1], signal.SIGKILL)
'''

SUITE = '''
import time
import pytest

@pytest.mark.parametrize("number", range(15))
def test_passes(number):
    time.sleep(0.01)

@pytest.mark.parametrize("number", range(5))
def test_fails(number):
    assert number < 0

def test_skips():
    pytest.skip("not here")
'''


@pytest.mark.parametrize("workers", WORKERS.values(), ids=WORKERS.keys())
def test_a_killed_server_is_started_again_and_loses_no_test(pytester, workers):
    pytester.makeconftest(KILLING_CONFTEST.format(killed_after=[
        "test_one.py::test_passes[3]", "test_two.py::test_passes[11]"]))
    pytester.makepyfile(test_one=SUITE, test_two=SUITE)
    result = run(pytester, *workers)
    result.assert_outcomes(passed=30, failed=10, skipped=2)
    assert result.ret == pytest.ExitCode.TESTS_FAILED
    logs = pytester.path / "logs"
    result.stdout.fnmatch_lines([f"kelvo: reports in {logs}"])
    assert len(assert_reports_agree(logs, pytester.path / "junit.xml")) == 42
    # Every death was followed by a resumed server.
    assert (logs / "kelvo.log").read_text().count("Kelvo server resumed the job") == 2


# A server that cannot resume: it ends before it listens.
NOT_RESUMING = """
from velmora.kelvo.pytest_plugin import own_server

own_server.SERVER_PROGRAM = ("import sys\\nif '--resume' in sys.argv: raise SystemExit(2)\\n"
                             + own_server.SERVER_PROGRAM)
"""


def test_a_server_that_cannot_resume_is_named_in_dir(pytester):
    pytester.makeconftest(KILLING_CONFTEST.format(killed_after=["test_one.py::test_passes[3]"])
                          + NOT_RESUMING)
    pytester.makepyfile(test_one=SUITE)
    result = run(pytester)
    result.assert_outcomes(passed=15, failed=5, skipped=1)
    assert result.ret == pytest.ExitCode.TESTS_FAILED
    said = ("the report server ended with status -9 and cannot resume: the report server "
            "ended with status 2 before it listened")
    result.stdout.fnmatch_lines([f"kelvo: reports in * (INCOMPLETE: *{said}*)"])
    assert said in (pytester.path / "logs" / "INCOMPLETE").read_text()
    assert (pytester.path / "junit.xml").exists()


# The server dies as the closing starts, and the server that resumes it
# never listens: the closing waits for it until a Ctrl-C.
KILLED_AS_THE_CLOSING_STARTS = """
import pathlib
import time

from velmora.kelvo.pytest_plugin import job, own_server

own_server.SERVER_PROGRAM = (
    "import os, sys, time\\n"
    "if '--resume' in sys.argv:\\n"
    "    open('resumed.pid', 'w').write(str(os.getpid()))\\n"
    "    time.sleep(600)\\n" + own_server.SERVER_PROGRAM)
closing = job.Job.close_job


def killing_first(self, late_tests):
    self.server.process.kill()
    closing(self, late_tests)


job.Job.close_job = killing_first
finish_closing = job.Job.finish_closing


def waits_for_the_closing(self):
    # The controller waits for the closing once the server that resumes
    # has started.
    resumed, deadline = pathlib.Path("resumed.pid"), time.monotonic() + 60
    while not resumed.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    pathlib.Path("waiting").touch()
    finish_closing(self)


job.Job.finish_closing = waits_for_the_closing
"""


def running(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def test_ctrl_c_during_a_restart_stops_the_resuming_server_at_once(pytester):
    """Ctrl-C while the closing waits for a server that resumes: the run
    stops that server without waiting for its restart, which is no fault of
    the server's, and DIR names the interruption."""
    pytester.makeconftest(KILLED_AS_THE_CLOSING_STARTS)
    pytester.makepyfile(test_fine="def test_fine(): pass\n")
    resumed = pytester.path / "resumed.pid"
    process, output = ctrl_c_in_a_terminal(pytester, [], pytester.path / "waiting", 1)
    try:
        assert process.returncode == pytest.ExitCode.OK
        assert not running(int(resumed.read_text()))
    finally:
        if running(int(resumed.read_text())):
            os.kill(int(resumed.read_text()), signal.SIGKILL)
    assert "interrupted (Ctrl-C)" in output
    incomplete = (pytester.path / "logs" / "INCOMPLETE").read_text()
    assert "interrupted (Ctrl-C)" in incomplete and "cannot resume" not in incomplete
