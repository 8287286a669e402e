"""The server when things fail around it: a client process killed in the
middle of its contexts (beyond the stack count that
tests/context_requests/test_client_processes.py checks after recovery: every
context closed with its result, the reports written), a client stalled in
the middle of a request or trickling it, a logs directory that the server cannot write
into, and a file-size limit hit while a report is written. That the server
child exits by itself once its parent is killed is shown by
tests/server/test_process.py::test_server_child_exits_when_its_parent_dies."""
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET
import xmlrpc.client

import pytest

import velmora
from velmora.kelvo import tavdriver

pytestmark = pytest.mark.slow

RUNNER = {"clienthost": "127.0.0.1", "pid": "runner"}

# A client process that opens a test script, a testcase, a section and a
# step under the runner, says so and waits to be killed.
STUCK_CLIENT = """
import sys, xmlrpc.client
port, log = sys.argv[1], sys.argv[2]
server = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}/RPC2", allow_none=True)
me = {"clienthost": "127.0.0.1", "pid": "stuck"}
server.register_client("127.0.0.1", "stuck", "127.0.0.1", "runner")
server.start_testscript(dict(me, logfilepath=log, taskid="task"))
server.start_testcase(dict(me, tcid="tc1", logfilepath=log))
server.start_trialsegment(dict(me, sectionid="section", logfilepath=log))
server.start_trialstage(dict(me, id="step", index="1", logfilepath=log, name="step",
                             continue_=True))
print("ready", flush=True)
sys.stdin.read()
"""

# A server started by a process of its own, which serves until its input ends.
SERVER = """
import sys
from velmora.kelvo.tavdriver import TavDriver
driver = TavDriver(sys.argv[1], "kelvo.log")
print(driver.start_server()[1], flush=True)
sys.stdin.read()
driver.terminate_server()
"""

# Each report request that writes into the logs directory, and its files.
REPORTS = [("generate_xml_reports", ["ResultsDetails.xml", "ResultsSummary.xml"]),
           ("generate_xunit", ["xunit.xml", "report.html"]),
           ("generate_raskel_report", ["raskel.results"])]
REPORT_IDS = ["xml reports", "xunit", "test management"]


def package_environment():
    """The environment in which a child process imports the package that
    these tests import."""
    return dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(velmora.__file__)))


def sender(proxy):
    """`send(request, **values)`: a request of the runner."""
    return lambda request, **values: getattr(proxy, request)(dict(RUNNER, **values))


def open_job(proxy, log):
    """The runner's testsuite, batch run and test script, with one testcase
    that passed; returns the runner's `send`."""
    send = sender(proxy)
    proxy.register_client(RUNNER["clienthost"], RUNNER["pid"], "none", "0")
    send("start_testsuite", name="job", submitter="s", user="u", archivefile="a.zip")
    send("start_batchrun")
    send("start_testscript", logfilepath=str(log), taskid="task")
    add_testcase(send, log, "tc1")
    return send


def add_testcase(send, log, tcid):
    send("start_testcase", tcid=tcid, logfilepath=str(log))
    send("stop_testcase", result={"value": "passed"})


def contents(logs, names):
    return {name: (logs / name).read_bytes() for name in names}


def assert_intact(logs, written, listing):
    """The report files are as they were, well-formed, and nothing was left beside them."""
    assert contents(logs, written) == written
    for name in written:
        if name.endswith(".xml"):
            ET.parse(logs / name)
    assert sorted(os.listdir(logs)) == listing


def test_contexts_of_a_killed_client_are_closed_and_the_reports_written(served, driver, tmp_path):
    log = tmp_path / "job.log"
    log.write_text("the job's log\n")
    send = sender(served)
    served.register_client(RUNNER["clienthost"], RUNNER["pid"], "none", "0")
    send("start_testsuite", name="job", submitter="s", user="u", archivefile="a.zip")
    send("start_batchrun")
    client = subprocess.Popen([sys.executable, "-c", STUCK_CLIENT, str(driver.port), str(log)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert client.stdout.readline() == "ready\n"
    client.send_signal(signal.SIGKILL)
    client.wait()
    client.stdin.close()
    client.stdout.close()
    assert served.get_stack_size({}) == 6

    served.stop_open_contexts({})

    assert served.get_stack_size({}) == 2
    send("stop_batchrun")
    send("stop_testsuite")
    assert served.get_stack_size({}) == 0
    send("generate_xml_reports")
    details = ET.parse(driver._logsdir + "/ResultsDetails.xml").getroot()
    ns = {"k": details.tag[1:].split("}")[0]}
    testcase = details.find(".//k:testcase", ns)
    closed = [testcase, testcase.find("k:section", ns), testcase.find("k:section/k:step", ns)]
    assert [element.findtext("k:result", namespaces=ns) for element in closed] == ["errored"] * 3
    assert all(element.findtext("k:stoptime", namespaces=ns) for element in closed)
    summary = ET.parse(driver._logsdir + "/ResultsSummary.xml").getroot()
    assert (summary.findtext("errored"), summary.findtext("total")) == ("1", "1")


def without_permission_overrides():
    """The command prefix that runs a command of root without the
    capabilities to ignore file permissions; skips the test where the
    machine cannot do that."""
    prefix = [shutil.which("setpriv") or "setpriv",
              "--bounding-set=-dac_override,-dac_read_search"]
    try:
        subprocess.run(prefix + ["true"], check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("root writes into any directory, and setpriv cannot take that right away here")
    return prefix


@pytest.fixture
def own_server(tmp_path):
    """A server started by a process of its own, which an unprivileged user
    runs: root writes into any directory, so as root the process runs without
    the capabilities that let it ignore permissions. Yields (proxy, logs)."""
    logs = tmp_path / "logs"
    command = [sys.executable, "-c", SERVER, str(logs)]
    if os.geteuid() == 0:
        command = without_permission_overrides() + command
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               text=True, env=package_environment())
    try:
        port = int(process.stdout.readline())
        yield xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}/RPC2", allow_none=True), logs
    finally:
        if logs.exists():
            logs.chmod(0o755)
        process.communicate("", timeout=60)


@pytest.mark.parametrize("request_name, files", REPORTS, ids=REPORT_IDS)
def test_a_report_into_an_unwritable_logs_directory_fails_clearly(
        own_server, tmp_path, fault_of, request_name, files):
    proxy, logs = own_server
    log = tmp_path / "job.log"
    log.write_text("the job's log\n")
    send = open_job(proxy, log)
    send(request_name)
    written, listing = contents(logs, files), sorted(os.listdir(logs))
    add_testcase(send, log, "tc2")
    logs.chmod(0o555)

    fault = fault_of(send, request_name)

    assert fault.faultCode == 1
    assert f"{files[0]}" in fault.faultString and "Permission denied" in fault.faultString
    add_testcase(send, log, "tc3")
    assert_intact(logs, written, listing)


def test_a_report_that_meets_the_file_size_limit_fails_clearly(served, driver, tmp_path, fault_of):
    logs = tmp_path / "logs"
    log = tmp_path / "job.log"
    log.write_text("the job's log\n")
    send = open_job(served, log)
    send("generate_xml_reports")
    files = ["ResultsDetails.xml", "ResultsSummary.xml"]
    written, listing = contents(logs, files), sorted(os.listdir(logs))
    # The details report writes a testcase's id three times, the server log
    # twice: the limit leaves the log room and stops the report.
    add_testcase(send, log, "x" * 1_000_000)
    limit = (logs / "kelvo.log").stat().st_size + 200_000
    resource.prlimit(driver.pid, resource.RLIMIT_FSIZE, (limit, limit))

    fault = fault_of(send, "generate_xml_reports")

    assert fault.faultCode == 1
    assert "cannot write ResultsDetails.xml into the logs directory" in fault.faultString
    assert "File too large" in fault.faultString
    add_testcase(send, log, "tc3")
    assert_intact(logs, written, listing)


class PatientTransport(xmlrpc.client.Transport):
    """Gives up on an answer after 60 seconds instead of waiting for ever."""

    def make_connection(self, host):
        connection = super().make_connection(host)
        connection.timeout = 60
        return connection


def test_a_client_stalled_in_the_middle_of_a_request_holds_up_no_other(driver, monkeypatch):
    monkeypatch.setattr(tavdriver.RequestHandler, "timeout", 0.5)
    _, port, _ = driver.start_server()
    try:
        with socket.create_connection(("127.0.0.1", port)) as stalled:
            stalled.sendall(b"POST /RPC2 HTTP/1.0\r\nContent-Length: 100\r\n\r\n<?xml")
            proxy = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}/RPC2",
                                              transport=PatientTransport())
            assert proxy.test_connection()
    finally:
        driver.terminate_server()


BODY = b"<?xml version='1.0'?><methodCall><methodName>test_connection</methodName></methodCall>"
REQUEST = (b"POST /RPC2 HTTP/1.0\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
           % len(BODY) + BODY)
TRICKLE_SECONDS, TRICKLE_BOUND = 2, 60


def trickle(port, sent_at_once, dropped):
    """Sends the first `sent_at_once` bytes of a request, then one byte
    every TRICKLE_SECONDS (well within the timeout of each receive) for at
    most TRICKLE_BOUND seconds; sets `dropped` once the server closes the
    connection."""
    with socket.create_connection(("127.0.0.1", port)) as connection:
        connection.sendall(REQUEST[:sent_at_once])
        connection.settimeout(TRICKLE_SECONDS)
        for at in range(sent_at_once, sent_at_once + TRICKLE_BOUND // TRICKLE_SECONDS):
            try:
                connection.sendall(REQUEST[at:at + 1])
                connection.recv(4096)  # an answer (500 for a body cut short) or the close
            except socket.timeout:
                continue
            except OSError:
                pass
            dropped.set()
            return


@pytest.mark.parametrize("sent_at_once", [
    0, len(b"POST /RPC2 HTTP/1.0\r\n"), len(REQUEST) - len(BODY),
], ids=["request line", "headers", "body"])
def test_a_client_trickling_its_request_is_dropped_at_the_request_deadline(driver, monkeypatch,
                                                                          sent_at_once):
    deadline = 3.0  # the server's own is 10 s, like the timeout of each receive
    monkeypatch.setattr(tavdriver.RequestHandler, "request_deadline", deadline)
    _, port, _ = driver.start_server()
    dropped = threading.Event()
    trickler = threading.Thread(target=trickle, args=(port, sent_at_once, dropped))
    try:
        started = time.monotonic()
        trickler.start()
        time.sleep(0.2)  # the trickler is served first
        proxy = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}/RPC2",
                                          transport=PatientTransport())
        assert proxy.test_connection()
        assert time.monotonic() - started < deadline + 3
        trickler.join(TRICKLE_BOUND)
        assert dropped.is_set()
    finally:
        driver.terminate_server()
        trickler.join()
