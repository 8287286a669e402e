"""The server as a process: the orphan exit and the stand-alone program."""
import ctypes
import logging
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import xmlrpc.client
import xml.etree.ElementTree as ET

import pytest

from velmora.kelvo import tavdriver

pytestmark = pytest.mark.slow

# Starts a server from a process that is then killed; the orphan check runs
# every second instead of every ten to keep the test short.
ORPHAN_PARENT = """
import sys
from velmora.kelvo import tavdriver
tavdriver.ORPHAN_CHECK_INTERVAL = 1
driver = tavdriver.TavDriver(sys.argv[1], "kelvo.log")
pid, port, host = driver.start_server()
print(pid, flush=True)
sys.stdin.read()
"""


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for our purpose: its serving has ended.
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().split()[2] != "Z"


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def test_server_child_exits_when_its_parent_dies(tmp_path):
    with subprocess.Popen([sys.executable, "-c", ORPHAN_PARENT, str(tmp_path)],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as parent:
        child = int(parent.stdout.readline())
        assert alive(child)
        parent.send_signal(signal.SIGKILL)
    assert wait_until(lambda: not alive(child), 20)
    assert re.search(rf"WARNING: exiting orphan Kelvo server process {child}: the process that "
                     rf"started it \(pid {parent.pid}\) has ended, process \d+ is its parent now",
                     (tmp_path / "kelvo.log").read_text())


# The same parent, which opens a job and leaves a testcase open in it.
ORPHAN_JOB = ORPHAN_PARENT.replace("print(pid, flush=True)", """
import os
from velmora.kelvo.client import TavClient
client = TavClient(port=port, servername=host)
client.connect()
log = os.path.join(sys.argv[1], "job.log")
open(log, "w").close()
client.start_testsuite(name="orphaned", submitter="qa", archivefile="")
client.start_batchrun()
client.start_testscript(logfilepath=log)
client.start_testcase(tcid="done", logfilepath=log)
client.stop_testcase(result={"mode": "override", "value": "passed"})
client.start_testcase(tcid="running", logfilepath=log)
print(pid, flush=True)""")


def test_an_orphaned_server_keeps_the_job_before_it_exits(tmp_path):
    with subprocess.Popen([sys.executable, "-c", ORPHAN_JOB, str(tmp_path)],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as parent:
        child = int(parent.stdout.readline())
        parent.send_signal(signal.SIGKILL)
    assert wait_until(lambda: not alive(child), 20)
    log = (tmp_path / "kelvo.log").read_text()
    assert log.index("exiting orphan Kelvo server process") < log.index(
        "its open contexts were closed as errored, and ResultsDetails.xml, ResultsSummary.xml "
        f"and xunit.xml were written into {tmp_path}")
    details = ET.parse(tmp_path / "ResultsDetails.xml").getroot()
    results = {case.findtext("{*}initinfo/{*}name"): case.findtext("{*}result")
               for case in details.findall(".//{*}testcase")}
    assert results == {"done": "passed", "running": "errored"}
    summary = ET.parse(tmp_path / "ResultsSummary.xml").getroot()
    assert (summary.findtext(".//passed"), summary.findtext(".//errored")) == ("1", "1")
    assert (tmp_path / "xunit.xml").exists()


def test_a_server_with_no_parent_to_watch_says_so_as_it_exits(monkeypatch):
    """Started detached, its parent is process 1 from the start: no process
    that started it has ended."""
    monkeypatch.setattr(os, "getppid", lambda: 1)
    monkeypatch.setattr(tavdriver, "ORPHAN_CHECK_INTERVAL", -1)
    server = tavdriver.OrphanFreeSimpleXMLRPCServer(("127.0.0.1", 0), logRequests=0)
    said = []
    handler = logging.Handler()
    handler.emit = lambda record: said.append(record.getMessage())
    logger = logging.getLogger("velmora.kelvo.tavdriver")
    logger.addHandler(handler)
    try:
        with pytest.raises(SystemExit):
            server.service_actions()
    finally:
        logger.removeHandler(handler)
        server.server_close()
    assert said == [f"exiting orphan Kelvo server process {os.getpid()}: it had no parent to "
                    "watch from its start (its parent was process 1, as for a server started "
                    "detached)"]


def server_command():
    """The console script when installed, else the same entry point."""
    script = shutil.which("kelvo-server", path=os.path.dirname(sys.executable))
    if script:
        return [script]
    return [sys.executable, "-c", "import sys; from velmora.kelvo.tavdriver import main; "
                                  "sys.exit(main())"]


def run_server_program(*args):
    return subprocess.run(server_command() + list(args), capture_output=True, text=True,
                          timeout=60)


@pytest.mark.parametrize("args, message", [
    ((), "Port is not provided. Use -p or --port <value>"),
    (("-p", "0", "-d", "x", "-f", "y"), "Port is not provided. Use -p or --port <value>"),
    (("-p", "8000", "-d", "", "-f", "y"),
     "Logs directory path not provided. Use -d or --logsdir <value>"),
    (("-p", "-5", "-d", "x"), "Logfilename not provided. Use -f or --logfilename <value>"),
    (("--port", "abc", "-d", "x", "-f", "y"), "Port must be a decimal integer"),
], ids=["nothing", "port 0", "empty logsdir", "negative port, no file", "letters"])
def test_program_refuses_an_incomplete_command_line(args, message):
    done = run_server_program(*args)
    assert done.returncode == 1 and done.stderr.startswith(message)


def test_program_usage_errors_and_help():
    assert run_server_program("-p").returncode == 2
    helped = run_server_program("--help")
    assert helped.returncode == 0 and "Filename of the Kelvo log" in helped.stdout


READY = re.compile(r"Kelvo server \(port (\d+)\) ready")


def ready_port(log):
    """The port that the server log names once the server is ready."""
    assert wait_until(lambda: log.exists() and READY.search(log.read_text()), 20)
    return int(READY.search(log.read_text()).group(1))


@pytest.mark.parametrize("verbose", [True, False])
def test_program_serves_on_a_port_of_its_own_choice(tmp_path, verbose):
    args = ["-p", "8000", "--logsdir", str(tmp_path), "--logfile=kelvo.log", "--unknown", "value"]
    server = subprocess.Popen(server_command() + args + (["-v"] if verbose else []),
                              stdout=subprocess.PIPE, text=True)
    try:
        port = ready_port(tmp_path / "kelvo.log")
        assert port != 8000
        proxy = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}/RPC2", allow_none=True)
        assert proxy.test_connection()
    finally:
        server.terminate()
        output = server.communicate(timeout=20)[0]
    assert ("Starting TavDriver..." in output) == verbose


def interruptible():
    """Lets the program take Ctrl-C as a terminal gives it, even when the
    tests run where SIGINT is ignored (a background job)."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def to_the_process(server, signal_number):
    server.send_signal(signal_number)


def to_another_thread(server, signal_number):
    """The signal as the kernel may deliver a process's signal: to one of
    its threads other than the main one (the journal's)."""
    threads = [int(tid) for tid in os.listdir(f"/proc/{server.pid}/task")
               if int(tid) != server.pid]
    assert ctypes.CDLL(None).tgkill(server.pid, threads[0], signal_number) == 0


@pytest.mark.parametrize("stop, said, send", [
    (signal.SIGINT, "Kelvo server stopped by an interrupt (Ctrl-C)", to_the_process),
    (signal.SIGTERM, "Kelvo server stopped by SIGTERM", to_the_process),
    (signal.SIGTERM, "Kelvo server stopped by SIGTERM", to_another_thread),
], ids=["ctrl-c", "sigterm", "sigterm taken by another thread"])
def test_ctrl_c_ends_the_program_quietly_with_its_server_and_log_closed(tmp_path, stop, said,
                                                                         send):
    args = ["-p", "1", "-d", str(tmp_path), "-f", "kelvo.log"]
    server = subprocess.Popen(server_command() + args, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, preexec_fn=interruptible)
    try:
        port = ready_port(tmp_path / "kelvo.log")
    finally:
        send(server, stop)
        _, errors = server.communicate(timeout=20)
    assert (server.returncode, errors) == (128 + stop, "")
    log = (tmp_path / "kelvo.log").read_text()
    assert log.splitlines()[-1].endswith(f"INFO: {said}")
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
