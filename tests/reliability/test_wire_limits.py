"""What one call may cost the server and the other clients: a call's body is
capped whatever its declared length, an accepted large call costs about
twice its size in memory, connections that send nothing hold no other
client, and the server log grows by about a call's size at the most."""
import gzip
import os
import socket
import threading
import time
import xmlrpc.client

import pytest

from velmora.kelvo import tavdriver
from wire import reply_of

pytestmark = pytest.mark.slow

MIB = 2**20
LARGEST_CALL = 64 * MIB
CAP_FAULT = "the call's body is larger than 64 MiB, the most that a call may hold"
UNKNOWN = {"clienthost": "nobody", "pid": "0", "logfilepath": "/tmp/job.log"}


def head(length):
    return b"POST /RPC2 HTTP/1.0\r\nContent-Type: text/xml\r\nContent-Length: %s\r\n\r\n" % length


def fault_in(reply):
    status, _, body = reply.partition(b"\r\n\r\n")
    assert status.startswith(b"HTTP/1.0 200 "), status
    with pytest.raises(xmlrpc.client.Fault) as fault:
        xmlrpc.client.loads(body)
    return fault.value


def send_filler(connection, size):
    """Sends `size` bytes of text; stops quietly once the server has closed."""
    piece = b"x" * MIB
    try:
        for _ in range(size // MIB):
            connection.sendall(piece)
        connection.shutdown(socket.SHUT_WR)
    except OSError:
        pass


@pytest.fixture
def port(driver):
    _, port, _ = driver.start_server()
    yield port
    driver.terminate_server()


@pytest.mark.parametrize("length, sent", [
    (b"%d" % (LARGEST_CALL + 1), 0),
    (b"%d" % 2**40, 0),
    (b"99999999999999999999999", 0),
    (b"-1", LARGEST_CALL + 8 * MIB),
], ids=["one byte over", "a TiB declared", "beyond 64 bits", "-1 read up to the end"])
def test_a_call_larger_than_the_cap_is_refused_with_a_fault(port, proxy, length, sent):
    with socket.create_connection(("127.0.0.1", port)) as connection:
        connection.sendall(head(length))
        sender = threading.Thread(target=send_filler, args=(connection, sent))
        sender.start()
        try:
            fault = fault_in(reply_of(connection))
        finally:
            sender.join()
    assert fault.faultCode == 1 and CAP_FAULT in fault.faultString
    assert proxy(port).test_connection()


def test_a_standard_client_sending_a_call_over_the_cap_reads_the_fault(port, proxy):
    with pytest.raises(xmlrpc.client.Fault) as refused:
        proxy(port).test_connection("x" * (LARGEST_CALL + MIB))
    assert refused.value.faultCode == 1 and CAP_FAULT in refused.value.faultString
    assert proxy(port).test_connection()


@pytest.mark.parametrize("request_head", [
    head(b"-1"),
    b"POST /RPC2 HTTP/1.0\r\nContent-Type: text/xml\r\n\r\n",
], ids=["length -1", "no length"])
def test_a_body_without_a_plain_length_is_answered_as_the_standard_handler_does(port, request_head):
    body = xmlrpc.client.dumps((), "test_connection").encode()
    with socket.create_connection(("127.0.0.1", port)) as connection:
        connection.sendall(request_head + body)
        connection.shutdown(socket.SHUT_WR)
        assert reply_of(connection).startswith(b"HTTP/1.0 500 ")


def resident(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {field}")


def test_an_accepted_large_call_costs_about_twice_its_size(driver, proxy):
    pid, port, _ = driver.start_server()
    try:
        proxy(port).test_connection()
        body = xmlrpc.client.dumps((dict(UNKNOWN, tcid="x" * (60 * MIB)),), "start_testcase").encode()
        with open(f"/proc/{pid}/clear_refs", "w") as clear:
            clear.write("5")  # the peak starts again from what the server holds now
        before = resident(pid, "VmRSS")
        with socket.create_connection(("127.0.0.1", port)) as connection:
            connection.sendall(head(b"%d" % len(body)) + body)
            assert fault_in(reply_of(connection, within=60)).faultCode == 108
        assert resident(pid, "VmHWM") - before < 2.3 * len(body)
    finally:
        driver.terminate_server()


def test_a_body_sent_up_to_the_end_of_the_stream_is_not_kept(driver, proxy):
    pid, port, _ = driver.start_server()
    try:
        proxy(port).test_connection()
        with open(f"/proc/{pid}/clear_refs", "w") as clear:
            clear.write("5")
        before = resident(pid, "VmRSS")
        with socket.create_connection(("127.0.0.1", port)) as connection:
            connection.sendall(head(b"-1") + b"x" * (32 * MIB))
            connection.shutdown(socket.SHUT_WR)
            assert reply_of(connection, within=60).startswith(b"HTTP/1.0 500 ")
        assert resident(pid, "VmHWM") - before < 4 * MIB  # it held four copies: 128 MiB
    finally:
        driver.terminate_server()


def test_idle_connections_hold_no_other_client(driver, monkeypatch, proxy):
    deadline = 8.0  # long enough that the bound below holds on a busy machine
    monkeypatch.setattr(tavdriver.RequestHandler, "request_deadline", deadline)
    monkeypatch.setattr(tavdriver.RequestHandler, "timeout", deadline)
    _, port, _ = driver.start_server()
    idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(3)]
    try:
        idle[1].sendall(b"POST /RPC2 HTTP/1.0\r\n")
        idle[2].sendall(head(b"100") + b"<?xml")
        time.sleep(0.2)  # the idle connections are open first
        started = time.monotonic()
        for _ in range(5):
            assert proxy(port).test_connection()
        # Read one at a time, each idle connection would hold them a deadline.
        assert time.monotonic() - started < deadline / 2
        # Each is still dropped at its deadline.
        replies = [reply_of(connection, within=deadline + 4) for connection in idle]
        assert replies == [b"", b"", b""]
        assert time.monotonic() - started < deadline + 4
    finally:
        for connection in idle:
            connection.close()
        driver.terminate_server()


# Lengths that the handler's int() reads but that are no plain digits, and a
# folded header line: the body is still awaited side by side.
@pytest.mark.parametrize("length", [b"+5", b"5_0", b"0000000000000000005", b" 5\r\nX-A: b\r\n  folded"],
                         ids=["signed", "underscored", "19 digits", "folded head"])
def test_a_stalled_body_behind_a_length_in_another_form_holds_no_other_client(port, proxy, length):
    stalled = socket.create_connection(("127.0.0.1", port))
    try:
        stalled.sendall(head(length) + b"ab")
        time.sleep(0.2)
        started = time.monotonic()
        assert proxy(port).test_connection()
        assert time.monotonic() - started < 2  # the handler blocked on its body for 10 s
        stalled.sendall(b"x" * 48)  # the rest of the longest declared body
        assert reply_of(stalled).startswith(b"HTTP/1.0 200 ")
    finally:
        stalled.close()


def compressed_transport():
    transport = xmlrpc.client.Transport()
    transport.encode_threshold = 0  # every call is sent compressed
    return transport


@pytest.mark.parametrize("values", [
    {"tcid": "x" * (19 * MIB)},
    {"tcid": "t", "extra": {"k%d" % n: "v" for n in range(200_000)}},
    {"tcid": "t", "extra": {"n" * MIB + str(n): 1 for n in range(19)}},
], ids=["a 19 MiB text", "200,000 small members", "19 names of 1 MiB"])
def test_a_call_writes_about_its_own_size_into_the_log_at_the_most(driver, port, values):
    log = os.path.join(driver._logsdir, "kelvo.log")
    call = xmlrpc.client.dumps((dict(UNKNOWN, **values),), "start_testcase").encode()
    sent = len(gzip.compress(call))
    server = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}/RPC2",
                                       transport=compressed_transport())
    before = os.path.getsize(log)
    with pytest.raises(xmlrpc.client.Fault) as fault:
        server.start_testcase(dict(UNKNOWN, **values))
    assert fault.value.faultCode == 108
    assert os.path.getsize(log) - before < max(4 * sent, 100_000)


def test_a_normal_call_is_logged_in_full(driver, port, proxy):
    log = os.path.join(driver._logsdir, "kelvo.log")
    values = dict(UNKNOWN, tcid="tc-" + "y" * 900)
    with pytest.raises(xmlrpc.client.Fault):
        proxy(port).start_testcase(values)
    with open(log) as text:
        assert f"{values!r}), {{}}" in text.read()


def wire_size(method, values, compressed):
    body = xmlrpc.client.dumps((values,), method).encode()
    return len(xmlrpc.client.gzip_encode(body)) if compressed else len(body)


def log_growth(driver, call):
    """How much the server log grows while `call()` is answered."""
    log = os.path.join(driver._logsdir, "kelvo.log")
    before = os.path.getsize(log)
    try:
        call()
    except xmlrpc.client.Fault:
        pass
    return os.path.getsize(log) - before


def sender(port, compressed):
    transport = compressed_transport() if compressed else None
    return xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}/RPC2", transport=transport)


# What a call may write into the log beyond the size in which it came.
FEW_KIB = 8 * 1024
CLIENT = {"clienthost": "h", "pid": "1"}


@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "compressed"])
def test_texts_that_repr_writes_longer_are_logged_within_what_the_call_sent(driver, port,
                                                                            compressed):
    values = dict(UNKNOWN, tcid="t", **{"t%d" % n: "\x7f" * 1000 for n in range(16)})
    grown = log_growth(driver, lambda: sender(port, compressed).start_testcase(values))
    assert grown < wire_size("start_testcase", values, compressed) + FEW_KIB


def register_root(port):
    sender(port, compressed=False).register_client("h", "1", "nohost", "0")


def open_testcase_of_long_id(port):
    register_root(port)
    server = sender(port, compressed=True)
    server.start_testsuite(dict(CLIENT, name="j", submitter="t", user="t", archivefile="a.zip"))
    server.start_batchrun(CLIENT)
    server.start_testscript(dict(CLIENT, logfilepath=UNKNOWN["logfilepath"], taskid="t1"))
    server.start_testcase(dict(CLIENT, tcid="t" * (4 * MIB), logfilepath=UNKNOWN["logfilepath"]))


@pytest.mark.parametrize("method, values, compressed, set_up", [
    ("add_orvo_packages", dict(CLIENT, packages=[["a", "1"]]), False, open_testcase_of_long_id),
    ("get_tc_result", dict(CLIENT, tcid="t" * (4 * MIB)), True, register_root),
], ids=["a small call refused in a context of a long id", "a long id sent compressed"])
def test_a_record_that_names_a_long_text_holds_its_start(driver, port, method, values,
                                                         compressed, set_up):
    set_up(port)
    grown = log_growth(driver, lambda: getattr(sender(port, compressed), method)(values))
    assert grown < wire_size(method, values, compressed) + FEW_KIB
    with open(driver._logfile, encoding="utf-8") as log:
        assert "...(4194304 characters)" in log.read()
