"""The server's loop holds no client for another: large calls that together
pass the bound on what is in flight are all answered, a reply that its
client does not read holds no other call, a head that the handler answers
from the head alone is answered at once, a connection dropped at its
deadline writes one line, and the loop does not spin while the process has
no descriptor left for a new connection."""
import gzip
import os
import re
import socket
import subprocess
import sys
import textwrap
import threading
import time
import xmlrpc.client
from xmlrpc.server import SimpleXMLRPCServer

import pytest

from velmora.kelvo import tavdriver
from wire import reply_of

pytestmark = pytest.mark.slow

MIB = 2**20
UNKNOWN = {"clienthost": "nobody", "pid": "0", "logfilepath": "/tmp/job.log"}


def head(length, extra=b""):
    return (b"POST /RPC2 HTTP/1.0\r\nContent-Type: text/xml\r\n%sContent-Length: %d\r\n\r\n"
            % (extra, length))


def proxy_within(port, seconds=30):
    """A client proxy whose calls wait at most `seconds` for the server."""

    class Transport(xmlrpc.client.Transport):
        def make_connection(self, host):
            connection = super().make_connection(host)
            connection.timeout = seconds
            return connection

    return xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}/RPC2", transport=Transport())


@pytest.fixture
def deadline(monkeypatch):
    """Sets the request deadline and the receive timeout of the server to
    be started; returns a setter."""

    def set_deadline(seconds):
        monkeypatch.setattr(tavdriver.RequestHandler, "request_deadline", seconds)
        monkeypatch.setattr(tavdriver.RequestHandler, "timeout", seconds)

    return set_deadline


@pytest.fixture
def served_port(driver):
    """`served_port()`: starts the driver's server; its port."""
    started = []

    def start():
        started.append(driver.start_server())
        return started[-1][1]

    yield start
    if started:
        driver.terminate_server()


def test_large_calls_beyond_the_bound_in_flight_are_all_answered(monkeypatch, served_port):
    monkeypatch.setattr(tavdriver.OrphanFreeSimpleXMLRPCServer, "most_in_flight", 8 * MIB)
    port = served_port()
    body = xmlrpc.client.dumps((dict(UNKNOWN, tcid="x" * (3 * MIB)),), "start_testcase").encode()
    clients = 6  # 18 MiB in flight at once
    gate = threading.Barrier(clients)
    replies = [None] * clients

    def call(index):
        with socket.create_connection(("127.0.0.1", port)) as connection:
            gate.wait()
            connection.sendall(head(len(body)) + body)
            replies[index] = reply_of(connection, within=60)

    threads = [threading.Thread(target=call, args=(index,)) for index in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for reply in replies:
        status, _, answer = reply.partition(b"\r\n\r\n")
        assert status.startswith(b"HTTP/1.0 200 "), status
        with pytest.raises(xmlrpc.client.Fault) as fault:
            xmlrpc.client.loads(answer)
        assert fault.value.faultCode == 108


def test_a_call_that_ends_its_connection_is_closed_as_soon_as_it_is_answered(
        monkeypatch, served_port):
    """An HTTP/1.0 client reads its reply until the server closes the
    connection; the loop's poll interval is made long, which the close
    never waits for."""
    serve_forever = tavdriver.OrphanFreeSimpleXMLRPCServer.serve_forever
    monkeypatch.setattr(tavdriver.OrphanFreeSimpleXMLRPCServer, "serve_forever",
                        lambda server: serve_forever(server, poll_interval=120))
    port = served_port()
    body = xmlrpc.client.dumps((), "system.listMethods").encode()
    for _ in range(3):
        with socket.create_connection(("127.0.0.1", port)) as connection:
            connection.sendall(head(len(body)) + body)
            assert reply_of(connection, within=60).startswith(b"HTTP/1.0 200 ")


def test_a_reply_that_its_client_does_not_read_holds_no_other_call(deadline, served_port):
    deadline(120)
    port = served_port()
    unread = [socket.create_connection(("127.0.0.1", port)) for _ in range(2)]
    try:
        for connection in unread:
            connection.sendall(huge_fault_call())
        for connection in unread:  # dispatched: the reply has begun
            connection.settimeout(30)
            assert connection.recv(1, socket.MSG_PEEK)
        assert proxy_within(port).test_connection()  # each unread reply held it 120 s
        # The replies are whole once read.
        for connection in unread:
            status, _, answer = reply_of(connection, within=30).partition(b"\r\n\r\n")
            assert status.startswith(b"HTTP/1.0 200 ") and len(answer) > 16 * MIB
    finally:
        for connection in unread:
            connection.close()


class StandardServer:
    """The standard library's XML-RPC server on 127.0.0.1, in a thread."""

    def __enter__(self):
        self.server = SimpleXMLRPCServer(("127.0.0.1", 0), logRequests=False)
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()
        return self.server.server_address[1]

    def __exit__(self, *exc):
        self.server.shutdown()
        self.thread.join()
        self.server.server_close()


def answer_to(port, request):
    with socket.create_connection(("127.0.0.1", port)) as connection:
        connection.sendall(request)
        reply = reply_of(connection, within=30)
    return re.sub(rb"Date: [^\r]*", b"Date: -", reply)


@pytest.mark.parametrize("request_head", [
    b"POST /nope HTTP/1.0\r\nContent-Length: 100\r\n\r\n",
    b"GET /RPC2 HTTP/1.0\r\nContent-Length: 100\r\n\r\n",
    b"POST /RPC2 HTTP/2.0\r\n",
    b"junk\r\n",
    b"POST /RPC2 HTTP/1.0\rContent-Length: 100\r\r<?xml version='1.0'?>\n",
], ids=["path not served", "no such command", "HTTP/2.0", "one word", "CR-only line ends"])
def test_a_head_answered_from_the_head_alone_is_answered_at_once(deadline, served_port,
                                                                  request_head):
    deadline(120)
    port = served_port()
    with StandardServer() as standard_port:
        expected = answer_to(standard_port, request_head)
    assert expected  # the standard server answers without the body
    assert answer_to(port, request_head) == expected  # waited 120 s for a body


def huge_fault_call():
    """A call sent compressed whose fault echoes a method name of 16 MiB."""
    body = gzip.compress(xmlrpc.client.dumps((), "m" * (16 * MIB)).encode())
    return head(len(body), b"Content-Encoding: gzip\r\n") + body


def test_a_connection_dropped_at_its_deadline_writes_one_line(deadline, driver, capfd):
    deadline(1.0)
    _, port, _ = driver.start_server()
    err = ""
    try:
        with socket.create_connection(("127.0.0.1", port)) as stalled:
            stalled.sendall(head(100) + b"<?xml")
            for _ in range(300):
                err += capfd.readouterr().err
                if "Request timed out" in err:
                    break
                time.sleep(0.1)
            time.sleep(0.5)  # what the server writes with it
    finally:
        driver.terminate_server()
    err += capfd.readouterr().err
    assert err.count("Request timed out") == 1 and "Traceback" not in err, err


SERVER_WITH_FEW_DESCRIPTORS = textwrap.dedent("""
    import resource, sys
    from velmora.kelvo.tavdriver import TavDriver
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
    driver = TavDriver(sys.argv[1], "kelvo.log")
    pid, port, _ = driver.start_server()
    print(pid, port, flush=True)
    sys.stdin.read()
    driver.terminate_server()
""")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_out_of_descriptors_the_loop_waits_and_accepts_once_one_frees(tmp_path):
    owner = subprocess.Popen([sys.executable, "-c", SERVER_WITH_FEW_DESCRIPTORS, str(tmp_path)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    idle = []
    try:
        pid, port = map(int, owner.stdout.readline().split())
        idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(80)]
        time.sleep(0.5)  # the server has taken what its descriptors allow
        before = cpu_seconds(pid)
        time.sleep(2)
        assert cpu_seconds(pid) - before < 0.5  # it spun: about 2 s
        for connection in idle[:40]:
            connection.close()
        assert proxy_within(port).test_connection()
    finally:
        for connection in idle:
            connection.close()
        owner.communicate("", timeout=60)
