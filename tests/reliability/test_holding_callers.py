"""A caller cannot hold the server, which serves one connection at a time,
for longer than it takes to refuse what it sent: a call whose nesting is
hidden until the decoder expands it, or that the decoder would take far
longer over than over a flat call of its size, is refused unread, and a
client that never reads its reply costs the others one request deadline at
most."""
import contextlib
import gzip
import http.client
import socket
import threading
import time
import xmlrpc.client
from xml.parsers.expat import ExpatError

import pytest

from velmora.kelvo import tavdriver

pytestmark = pytest.mark.slow


def post_body(port, body, timeout=10):
    """Posts a hand-made call; returns the decoded reply (or raises its fault)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("POST", "/RPC2", body, {"Content-Type": "text/xml"})
        return xmlrpc.client.loads(connection.getresponse().read())
    finally:
        connection.close()


def entity_nested_call(levels, levels_per_entity=100):
    """A call whose one value nests `levels` arrays deep, through a chain of
    internal entities that each open and close `levels_per_entity` of them
    around the next and are used once: the text itself looks shallow."""
    opening, closing = "<value><array><data>\n" * levels_per_entity, "</data></array></value>\n" * \
        levels_per_entity
    entities = ['<!ENTITY e0 "<value><string>x</string></value>">']
    entities += [f'<!ENTITY e{n} "{opening}&e{n - 1};{closing}">'
                 for n in range(1, levels // levels_per_entity + 1)]
    return (f"<?xml version='1.0'?>\n<!DOCTYPE methodCall [{''.join(entities)}]>\n"
            f"<methodCall><methodName>test_connection</methodName><params>"
            f"<param>&e{len(entities) - 1};</param></params></methodCall>").encode()


def test_a_call_nested_deep_through_entities_is_refused_at_once(driver, proxy):
    _, port, _ = driver.start_server()
    try:
        started = time.monotonic()
        with pytest.raises(xmlrpc.client.Fault) as refused:
            post_body(port, entity_nested_call(60_000))
        assert refused.value.faultCode == 1
        assert "document type declaration" in refused.value.faultString
        assert proxy(port).test_connection()
        # A bound that a loaded machine meets: the standard decoder would
        # work over this call for ten seconds and more.
        assert time.monotonic() - started < 5
    finally:
        driver.terminate_server()


def nested_arrays(levels, text, tail=b""):
    """A call of `levels` arrays nested in one another, the innermost closing
    right after `text`, with a comment that keeps it from the native reader."""
    return (b"<?xml version='1.0'?><methodCall><methodName>test_connection</methodName><params>"
            b"<param><!-- by hand -->" + b"<value><array><data>" * levels + text +
            b"</data></array></value>" * levels + b"</param></params></methodCall>" + tail)


def one_param(markup):
    """A call of test_connection with one parameter written as `markup`."""
    return (b"<?xml version='1.0'?><methodCall><methodName>test_connection</methodName><params>"
            b"<param>" + markup + b"</param></params></methodCall>")


COLLIDING = 2**61 - 1  # integers that are multiples of it hash alike
DECODED_LIMIT = 20 * 2**20  # what the standard handler decodes of a compressed body at the most


def standard_decoding_seconds(body):
    """How long the standard library's decoder works over `body`: what a
    server that decoded it would hold its other clients for, measured on
    this machine under its present load."""
    started = time.monotonic()
    with contextlib.suppress(ExpatError):
        xmlrpc.client.loads(body)
    return time.monotonic() - started


@pytest.mark.parametrize("body, refusal", [
    (nested_arrays(20_000, b" " * 2 * 2**20, tail=b"\0"), "zero byte"),
    (nested_arrays(990, b"\n" * 500_000), "join text that the XML parser hands over in pieces"),
    (one_param(b"<value><struct>" + b"".join(
        b"<member><value><i8>%d</i8></value><value><i4>1</i4></value></member>" % (n * COLLIDING)
        for n in range(1, 40_001)) + b"</struct></value>"), "keys"),
    (one_param(b"<value>x</value>" + b"<a/>" * ((DECODED_LIMIT - 200) // 4)), "sent compressed"),
], ids=["a zero byte after a deep call", "text closed by 990 levels", "40,000 keys that hash alike",
        "20 MiB of small elements"])
def test_a_call_that_would_hold_the_server_is_refused_while_another_client_waits(
        driver, proxy, body, refusal):
    _, port, _ = driver.start_server()
    caller = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        caller.request("POST", "/RPC2", gzip.compress(body),
                       {"Content-Type": "text/xml", "Content-Encoding": "gzip"})
        started = time.monotonic()
        assert "test_connection" in proxy(port).system.listMethods()
        waited = time.monotonic() - started
        with pytest.raises(xmlrpc.client.Fault) as refused:
            xmlrpc.client.loads(caller.getresponse().read())
        assert refused.value.faultCode == 1
        assert refusal in refused.value.faultString
    finally:
        caller.close()
        driver.terminate_server()
    # Both timed in this run, so that the machine's load weighs on both: a
    # server that decoded the call would hold the other client at least as long.
    assert waited < standard_decoding_seconds(body)


REPLY_BYTES = 16 * 2**20  # far beyond what the socket buffers of both ends hold
ROOT = {"clienthost": "h", "pid": "1"}


def stall_on_reply(port, sent_over, stalled):
    """Sends a request whose reply is large over `sent_over` seconds, then
    reads nothing; sets `stalled` once it has sent the last byte."""
    body = xmlrpc.client.dumps((0,), "generate_resultsdetails").encode()
    request = (b"POST /RPC2 HTTP/1.0\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
               % len(body) + body)
    with socket.socket() as connection:
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        connection.connect(("127.0.0.1", port))
        parts = 4
        for at in range(parts):
            connection.sendall(request[at * len(request) // parts:
                                       (at + 1) * len(request) // parts])
            time.sleep(sent_over / parts)
        stalled.set()
        time.sleep(30)  # never reads; the server drops the connection


def test_a_client_that_never_reads_its_reply_holds_the_server_one_deadline_in_all(
        driver, monkeypatch, proxy):
    # The server drops the staller one deadline after it connected; a deadline
    # of its own for the reply would hold the others until `sent_over` later.
    # Both are long enough that the bound between them holds on a busy machine.
    deadline, sent_over = 6.0, 4.0  # the server's own deadline is 10 s
    monkeypatch.setattr(tavdriver.RequestHandler, "request_deadline", deadline)
    driver.register_client("h", "1", "nohost", "0")
    _, port, _ = driver.start_server()
    stalled = threading.Event()
    staller = threading.Thread(target=stall_on_reply, args=(port, sent_over, stalled),
                               daemon=True)
    try:
        server = proxy(port)
        server.start_testsuite(dict(ROOT, name="x" * REPLY_BYTES, submitter="t", user="t",
                                    archivefile="a"))
        started = time.monotonic()
        staller.start()
        assert stalled.wait(sent_over + 2)
        assert server.test_connection()
        assert time.monotonic() - started < deadline + sent_over / 2
    finally:
        driver.terminate_server()
