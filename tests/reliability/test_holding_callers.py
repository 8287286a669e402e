"""A caller cannot hold the server, which serves one connection at a time,
for longer than it takes to refuse what it sent: a call whose nesting is
hidden until the decoder expands it is refused unread, and a client that
never reads its reply costs the others one request deadline at most."""
import http.client
import time
import xmlrpc.client

import pytest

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
        assert time.monotonic() - started < 1
    finally:
        driver.terminate_server()
