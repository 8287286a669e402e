"""The pytest plugin: small suites run by pytest in a subprocess, with and
without xdist's workers, whose reports must agree with pytest's own
junitxml of the same run, outcome by outcome."""
import os
import re
import signal
import socket
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

import pytest
from plugin_runs import (PLUGIN, README, RUN_LIMIT, WORKERS, assert_reports_agree, details,
                         entry_point_installed, free_port, plugin_args, run, xunit_outcomes)

from velmora.kelvo.client import TavClient
from velmora.kelvo.pytest_plugin import OPTIONS
from velmora.kelvo.tavdriver import TavDriver

pytest_plugins = ["pytester"]

SUITE = '''
import logging
import pytest

@pytest.fixture
def broken_setup():
    raise RuntimeError("setup broke")

@pytest.fixture
def broken_teardown():
    yield
    raise RuntimeError("teardown broke")

def test_passes():
    print("printed by test_passes")
    logging.getLogger("suite").warning("logged by test_passes")

def test_fails():
    assert 6 * 7 == 41

def test_setup_error(broken_setup):
    pass

def test_teardown_error(broken_teardown):
    pass

def test_fails_then_teardown_error(broken_teardown):
    assert False

def test_skips():
    pytest.skip("not today")

@pytest.mark.xfail(reason="known")
def test_xfails():
    assert False

@pytest.mark.xfail(reason="fixed")
def test_xpasses():
    pass

@pytest.mark.xfail(reason="fixed", strict=True)
def test_xpasses_strictly():
    pass

@pytest.mark.parametrize("n", [1, 2])
def test_parametrized(n):
    assert n == 1

def test_subtests(subtests):
    for n in range(3):
        with subtests.test(msg="n", n=n):
            assert n != 1
    with subtests.test(msg="skipped"):
        pytest.skip("no subtest today")

def test_only_passing_subtests(subtests):
    for _ in range(2):
        with subtests.test(msg="fine"):
            print("printed in a subtest")
'''


@pytest.mark.parametrize("workers", WORKERS.values(), ids=WORKERS.keys())
def test_every_outcome_agrees_with_junitxml(pytester, workers):
    pytester.makepyfile(test_suite=SUITE)
    result = run(pytester, *workers)
    result.assert_outcomes(passed=4, failed=6, errors=3, skipped=1, xfailed=1, xpassed=1)
    cases = assert_reports_agree(pytester.path / "logs", pytester.path / "junit.xml")
    assert cases["test_suite.py::test_subtests"] == [("failed", {
        "[n] (n=0)": "passed", "[n] (n=1)": "failed", "[n] (n=2)": "passed",
        "[skipped]": "skipped"})]
    assert cases["test_suite.py::test_only_passing_subtests"] == [
        ("passed", {"[fine]": "passed", "[fine] #2": "passed"})]
    # The exit status is pytest's own; the summary names the reports.
    assert result.ret == pytest.ExitCode.TESTS_FAILED
    result.stdout.fnmatch_lines([f"kelvo: reports in {pytester.path / 'logs'}"])
    # The README names every file that lands in the logs directory.
    guide = README.read_text(encoding="utf-8").split("### With pytest", 1)[1]
    for written in (pytester.path / "logs").iterdir():
        named = re.sub(r"-gw[0-9]+-", "-gw0-", re.sub(r"-[0-9]+[.]log$", "-PID.log", written.name))
        assert f"`{named}`" in guide


@pytest.mark.parametrize("workers", WORKERS.values(), ids=WORKERS.keys())
def test_collection_errors_and_module_skips_are_listed_as_junitxml_lists_them(pytester, workers):
    pytester.makepyfile(test_broken="import no_such_module\ndef test_never(): pass\n",
                        test_elsewhere="import pytest\n"
                                       "pytest.skip('not here', allow_module_level=True)\n",
                        test_fine="def test_fine(): pass\n")
    result = run(pytester, "--continue-on-collection-errors", *workers)
    result.assert_outcomes(passed=1, skipped=1, errors=1)
    cases = assert_reports_agree(pytester.path / "logs", pytester.path / "junit.xml")
    assert cases["test_broken.py"] == [("errored", {})]


def test_a_stopped_run_counts_the_tests_that_never_ran_but_not_the_deselected(pytester):
    pytester.makepyfile(test_stop="def test_fine(): pass\n"
                                  "def test_left_out(): pass\n"
                                  "def test_fails(): assert False\n"
                                  "def test_never_run(): pass\n"
                                  "def test_nor_this(): pass\n")
    result = run(pytester, "-x", "-k", "not left_out")
    result.assert_outcomes(passed=1, failed=1, deselected=1)
    summary = ET.parse(pytester.path / "logs" / "ResultsSummary.xml").getroot()
    assert [summary.findtext(count) for count in ("passed", "failed", "never_ran", "total")] \
        == ["1", "1", "2", "4"]
    assert not (pytester.path / "logs" / "INCOMPLETE").exists()


def test_the_log_view_shows_each_tests_output_and_failure(pytester):
    pytester.makepyfile(test_suite=SUITE)
    run(pytester, "-n", "2")
    page = (pytester.path / "logs" / "log.html").read_text()
    for shown in ("printed by test_passes", "logged by test_passes", "assert (6 * 7) == 41",
                  "RuntimeError: teardown broke", "printed in a subtest", "not today"):
        assert shown in page
    # Each test's section carries the test's result beside it.
    assert "NO RESULT" not in page


KILLING_SUITE = '''
import os
import signal
import time

import pytest

@pytest.mark.parametrize("n", range(6))
def test_before(n):
    print("before", n)

def test_kills_its_worker():
    time.sleep(0.5)  # a crash after some work: the sender has caught up
    os.kill(os.getpid(), signal.SIGKILL)

@pytest.mark.parametrize("n", range(6))
def test_after(n):
    assert n != 3
'''


@pytest.mark.slow
def test_a_killed_worker_is_recovered_and_every_other_result_kept(pytester):
    pytester.makepyfile(test_kill=KILLING_SUITE)
    result = run(pytester, "-n", "2")
    result.assert_outcomes(passed=11, failed=2)
    cases = assert_reports_agree(pytester.path / "logs", pytester.path / "junit.xml")
    assert cases["test_kill.py::test_kills_its_worker"] == [("errored", {})]


DYING_SENDER_CONFTEST = '''
import os
import signal
import time

from velmora.kelvo.pytest_plugin import sending

write_through = sending.write_through

def dies_at_the_write(path, text):
    # The worker dies while its sender is on the requests of test_prints:
    # at the write of its text, once xdist has sent the test's reports on.
    if "test_prints" in text():
        time.sleep(1)
        os.kill(os.getpid(), signal.SIGKILL)
    write_through(path, text)

def pytest_configure(config):
    if hasattr(config, "workerinput"):
        sending.write_through = dies_at_the_write
'''


@pytest.mark.slow
def test_a_worker_that_dies_while_a_test_is_sent_loses_none_of_it(pytester):
    pytester.makeconftest(DYING_SENDER_CONFTEST)
    pytester.makepyfile(test_dies="import time\n"
                                  "def test_prints(): print('some output')\n"
                                  "def test_waits(): time.sleep(5)\n")
    run(pytester, "-n", "1")
    cases = assert_reports_agree(pytester.path / "logs", pytester.path / "junit.xml")
    assert cases["test_dies.py::test_prints"] == [("passed", {})]


def test_a_test_run_twice_is_two_testcases(pytester):
    pytester.makepyfile(test_twice="def test_passes(): pass\ndef test_fails(): assert False\n")
    result = run(pytester, "--keep-duplicates", "test_twice.py", "test_twice.py")
    result.assert_outcomes(passed=2, failed=2)
    logs = pytester.path / "logs"
    assert details(logs / "ResultsDetails.xml") == {
        "test_twice.py::test_passes": [("passed", {})],
        "test_twice.py::test_fails": [("failed", {})],
        "test_twice.py::test_passes #2": [("passed", {})],
        "test_twice.py::test_fails #2": [("failed", {})]}
    assert not (logs / "INCOMPLETE").exists()


def test_a_test_that_the_run_was_stopped_in_is_aborted(pytester):
    pytester.makepyfile(test_stop="def test_passes(): pass\n"
                                  "def test_interrupted(): raise KeyboardInterrupt\n"
                                  "def test_never_run(): pass\n")
    result = run(pytester)
    assert result.ret == pytest.ExitCode.INTERRUPTED
    assert details(pytester.path / "logs" / "ResultsDetails.xml") == {
        "test_stop.py::test_passes": [("passed", {})],
        "test_stop.py::test_interrupted": [("aborted", {})]}


@pytest.mark.parametrize("server, said", [
    (f"127.0.0.1:{free_port()}", "ERROR: kelvo: the report server at 127.0.0.1:* cannot be reached*"),
    ("no-port", "*--kelvo-server needs HOST:PORT, not 'no-port'*"),
], ids=["unreachable", "no port"])
def test_a_server_that_cannot_be_reached_is_a_usage_error(pytester, server, said):
    pytester.makepyfile(test_fine="def test_fine(): pass\n")
    result = pytester.runpytest_subprocess(*plugin_args(), f"--kelvo-server={server}")
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines([said])
    assert not (pytester.path / "kelvo-logs").exists()


FAULT_CONFTEST = '''
import os
import signal

from velmora.kelvo.pytest_plugin import own_server, sending

# A stalled server is given up after seconds, not a minute.
sending.ANSWER_TIMEOUT = 2
own_server.STOP_TIMEOUT = 2

def pytest_runtest_teardown(item):
    # The server stalls in mid-run.
    if item.name == "test_second":
        controller = item.config.pluginmanager.get_plugin("kelvo-controller")
        controller.job.opening.join()  # the server has started
        os.kill(controller.job.server.process.pid, signal.{signal})
'''


def test_a_stalled_server_in_mid_run_is_named_and_fails_no_test(pytester):
    signal_name, said = "SIGSTOP", "timed out"
    pytester.makeconftest(FAULT_CONFTEST.format(signal=signal_name))
    pytester.makepyfile(test_fine="def test_first(): pass\n"
                                  "def test_second(): pass\n"
                                  "def test_third(): pass\n")
    result = run(pytester)
    result.assert_outcomes(passed=3)
    assert result.ret == pytest.ExitCode.OK
    logs = pytester.path / "logs"
    result.stdout.fnmatch_lines([f"kelvo: reports in {logs} (INCOMPLETE: *{said}*)"])
    assert (logs / "INCOMPLETE").read_text().startswith("The reports of this run are incomplete:")
    assert said in (logs / "INCOMPLETE").read_text()
    assert (pytester.path / "junit.xml").exists()


FAILED_START_CONFTEST = '''
from velmora.kelvo.pytest_plugin import own_server

# The run's own server ends before it listens.
own_server.SERVER_PROGRAM = "raise SystemExit(3)"
'''


@pytest.mark.parametrize("workers", WORKERS.values(), ids=WORKERS)
def test_a_server_that_fails_to_start_is_named_and_fails_no_test(pytester, workers):
    pytester.makeconftest(FAILED_START_CONFTEST)
    pytester.makepyfile(test_fine="def test_first(): pass\ndef test_second(): pass\n")
    result = run(pytester, *workers)
    result.assert_outcomes(passed=2)
    assert result.ret == pytest.ExitCode.OK
    result.stdout.fnmatch_lines(["kelvo: reports in * (INCOMPLETE: starting the report server: "
                                 "the report server ended with status 3 before it listened*"])
    assert (pytester.path / "logs" / "INCOMPLETE").exists()


ORPHAN_CONFTEST = '''
import os
import signal
import time

from velmora.kelvo.caller import Caller
from velmora.kelvo.pytest_plugin import own_server

# The orphaned server looks for its parent every second, not every ten.
own_server.SERVER_PROGRAM = ("from velmora.kelvo import tavdriver; "
                                "tavdriver.ORPHAN_CHECK_INTERVAL = 1; tavdriver.main()")

def pytest_runtest_call(item):
    # The runner itself is killed in mid-run, once its sender has caught up:
    # once the testsuite counts this test and the next as never run.
    if item.name == "test_runner_dies":
        job = item.config.pluginmanager.get_plugin("kelvo-controller").job
        job.opened.wait(60)
        host, port = job.address
        testsuite = Caller(port, host, pid=f"{os.getpid()}-testsuite")
        deadline = time.monotonic() + 60
        while (testsuite.send("get_summary")["never_ran"] != 2
               and time.monotonic() < deadline):
            time.sleep(0.05)
        os.kill(os.getpid(), signal.SIGKILL)
'''


@pytest.mark.slow
def test_a_killed_runners_server_writes_its_reports(pytester):
    pytester.makeconftest(ORPHAN_CONFTEST)
    pytester.makepyfile(test_job="def test_done(): pass\n"
                                 "def test_runner_dies(): pass\n"
                                 "def test_never_started(): pass\n")
    result = run(pytester)
    assert result.ret == -signal.SIGKILL
    logs = pytester.path / "logs"
    said = "its open contexts were closed as errored, and ResultsDetails.xml"
    deadline = time.monotonic() + 30
    while said not in (logs / "kelvo.log").read_text() and time.monotonic() < deadline:
        time.sleep(0.2)
    assert said in (logs / "kelvo.log").read_text()
    # A test is sent whole once it ends: the server never heard of the
    # test that the runner died in.
    assert details(logs / "ResultsDetails.xml") == {"test_job.py::test_done": [("passed", {})]}
    assert xunit_outcomes(logs / "xunit.xml") == {"test_job.py::test_done": "passed"}
    # ... and counts it, with the test that never started, as never run.
    summary = ET.parse(logs / "ResultsSummary.xml").getroot()
    assert [summary.findtext(count) for count in ("passed", "never_ran", "total")] == [
        "1", "2", "3"]
    # The run never finished: its marker stays beside the orphan's reports.
    assert (logs / "INCOMPLETE").exists()


HARNESSED_SUITE = "def test_fine(): pass\ndef test_broken(): assert False\n"


@pytest.fixture
def harness(tmp_path, monkeypatch):
    """A server that the harness started, with its testsuite and job
    execution open: (its client, its address, its logs directory); its
    process id in the environment variable HARNESS_PID."""
    driver = TavDriver(str(tmp_path), "kelvo.log")
    pid, port, host = driver.start_server()
    monkeypatch.setenv("HARNESS_PID", str(pid))
    try:
        client = TavClient(port=port, servername=host)
        # The harness's client: pytest registers under it as its child.
        client.register_client(socket.gethostname(), str(os.getpid()), "harness", "0")
        client.start_testsuite(name="harnessed", submitter="qa", archivefile="")
        client.start_batchrun()
        yield client, f"{host}:{port}", tmp_path
    finally:
        driver.terminate_server()


@pytest.mark.parametrize("workers", WORKERS.values(), ids=WORKERS)
def test_a_run_reports_into_a_server_that_its_harness_runs(pytester, harness, workers):
    client, address, server_logs = harness
    pytester.makepyfile(test_fine=HARNESSED_SUITE)
    result = pytester.runpytest_subprocess(*plugin_args(), f"--kelvo-server={address}",
                                           "--kelvo-logs=logs", *workers)
    result.assert_outcomes(passed=1, failed=1)
    result.stdout.fnmatch_lines([f"kelvo: reported into the server at {address}"])
    results = client.get_results()
    assert {nodeid: result for script in results.values() for nodeid, result in script.items()} \
        == {"test_fine.py::test_fine": "passed", "test_fine.py::test_broken": "failed"}
    # The reports are the harness's to write.
    assert not list((pytester.path / "logs").glob("*.xml"))
    assert not list(server_logs.glob("*.xml"))


def test_a_harness_servers_fault_is_listed_in_dir(pytester, harness):
    _, address, _ = harness
    pytester.makepyfile(test_fine="import os, signal\n"
                                  "def test_first(): pass\n"
                                  "def test_server_dies():\n"
                                  "    os.kill(int(os.environ['HARNESS_PID']), signal.SIGKILL)\n"
                                  "def test_third(): pass\n")
    result = pytester.runpytest_subprocess(*plugin_args(), f"--kelvo-server={address}",
                                           "--kelvo-logs=logs", timeout=RUN_LIMIT)
    result.assert_outcomes(passed=3)
    assert result.ret == pytest.ExitCode.OK
    result.stdout.fnmatch_lines([f"kelvo: reported into the server at {address} "
                                 "(INCOMPLETE: *)"])
    line = next(line for line in result.outlines if line.startswith("kelvo:"))
    faults = line.split("(INCOMPLETE: ", 1)[1].removesuffix(")")
    assert (pytester.path / "logs" / "INCOMPLETE").read_text() == (
        "The reports of this run are incomplete:\n" + faults.replace("; ", "\n") + "\n")


@pytest.mark.parametrize("asked", [["--kelvo-reports"], ["-o", "kelvo_reports=true"]],
                         ids=["option", "ini"])
def test_a_harnessed_run_has_the_server_write_the_reports_when_asked(pytester, harness, asked):
    client, address, server_logs = harness
    pytester.makepyfile(test_fine=HARNESSED_SUITE)
    result = pytester.runpytest_subprocess(*plugin_args(), f"--kelvo-server={address}",
                                           "--kelvo-logs=logs", "--junitxml=junit.xml", *asked)
    result.assert_outcomes(passed=1, failed=1)
    result.stdout.fnmatch_lines([f"kelvo: reported into the server at {address}, "
                                 "which wrote its reports into its logs directory"])
    # The reports show the job as it stands: the harness still owns it.
    assert_reports_agree(server_logs, pytester.path / "junit.xml")
    assert (server_logs / "report.html").exists()
    assert not list((pytester.path / "logs").glob("*.xml"))
    # ... and goes on with it: its own testcase is reported too.
    client.start_testscript(logfilepath=str(server_logs / "harness.log"), taskid="harness")
    client.start_testcase(tcid="after pytest", logfilepath=str(server_logs / "harness.log"))
    client.stop_testcase(result={"mode": "override", "value": "passed"})
    client.stop_testscript()
    client.stop_batchrun(num_tasks=2)
    client.stop_testsuite()
    client.generate_xml_reports()
    assert details(server_logs / "ResultsDetails.xml")["after pytest"] == [("passed", {})]


def test_the_readme_names_every_option_and_its_ini_setting():
    guide = README.read_text(encoding="utf-8").split("### With pytest", 1)[1]
    guide = guide.split("\n### ", 1)[0]
    for option, ini, _, _ in OPTIONS:
        assert f"`{option}" in guide and f"`{ini}" in guide


def test_the_plugin_idles_until_asked_and_loads_nothing_heavy(pytester):
    pytester.makepyfile(test_fine="def test_fine(): pass\n")
    result = pytester.runpytest_subprocess(*plugin_args(), "--junitxml=junit.xml")
    result.assert_outcomes(passed=1)
    assert "kelvo:" not in result.stdout.str()
    assert not (pytester.path / "kelvo-logs").exists()
    # Help starts no server either.
    helped = pytester.runpytest_subprocess(*plugin_args(), "--kelvo-logs=logs", "--help")
    helped.stdout.fnmatch_lines(["*--kelvo-logs=DIR*report the run*"])
    assert not (pytester.path / "logs").exists()
    imported = subprocess.run(
        [sys.executable, "-c", f"import sys, {PLUGIN}; "
                               "print(sorted(name for name in sys.modules if 'kelvo.' in name))"],
        capture_output=True, text=True, check=True).stdout
    assert imported.strip() == f"['{PLUGIN}']"


ENTRY_POINT = '''Metadata-Version: 2.1
Name: kelvo-plugin-entry
Version: 0
'''


def test_the_entry_point_loads_the_plugin(pytester, monkeypatch):
    """Through the installed package's entry point; a development build
    gets the same entry point from a distribution record made here."""
    if not entry_point_installed():
        record = pytester.mkdir("site") / "kelvo_plugin_entry-0.dist-info"
        record.mkdir()
        (record / "METADATA").write_text(ENTRY_POINT)
        (record / "entry_points.txt").write_text(f"[pytest11]\nkelvo = {PLUGIN}\n")
        monkeypatch.setenv("PYTHONPATH", os.pathsep.join(
            [str(record.parent), os.environ.get("PYTHONPATH", "")]))
    pytester.makepyfile(test_fine="def test_fine(): pass\n")
    result = pytester.runpytest_subprocess("--kelvo-logs=logs", "--junitxml=junit.xml")
    result.assert_outcomes(passed=1)
    assert_reports_agree(pytester.path / "logs", pytester.path / "junit.xml")


def test_a_report_that_cannot_be_written_is_named_and_the_others_are_written(pytester):
    # The log view's path taken by a folder while the tests run.
    pytester.makepyfile(test_fine="import pathlib\n"
                                  "def test_fine(): (pathlib.Path('logs') / 'log.html').mkdir()\n")
    result = run(pytester)
    result.assert_outcomes(passed=1)
    logs = pytester.path / "logs"
    assert "generate_html_logs: <Fault" in (logs / "INCOMPLETE").read_text()
    assert details(logs / "ResultsDetails.xml") == {"test_fine.py::test_fine": [("passed", {})]}
    assert (logs / "xunit.xml").exists()
