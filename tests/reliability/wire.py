"""Requests sent as hand-made XML-RPC bodies, so that any value can travel:
integers beyond 32 bits, structs nested deeper than the client library's
recursion allows, and text with character references that XML 1.0 forbids.
Every reply is read back as a result or a fault; anything else (a reset
connection, an HTTP error, a body that does not parse) fails the caller."""
import base64
import datetime
import http.client
import xmlrpc.client
from dataclasses import dataclass
from xml.sax.saxutils import escape


class Raw(str):
    """Text that goes into the body as it is, character references and all."""


class _Close(str):
    """Markup that closes a value already opened in the body."""


def _scalar(value):
    """The body text of a value that holds no other values."""
    if value is None:
        return "<nil/>"
    if isinstance(value, Raw):
        return f"<string>{value}</string>"
    if isinstance(value, bool):
        return f"<boolean>{int(value)}</boolean>"
    if isinstance(value, int):
        # The server reads <i8> of any size; <int> is what 32 bits carry.
        tag = "int" if -2**31 <= value < 2**31 else "i8"
        return f"<{tag}>{value}</{tag}>"
    if isinstance(value, float):
        return f"<double>{value!r}</double>"
    if isinstance(value, str):
        return f"<string>{escape(value)}</string>"
    if isinstance(value, bytes):
        return f"<base64>{base64.b64encode(value).decode()}</base64>"
    if isinstance(value, datetime.datetime):
        return f"<dateTime.iso8601>{value.strftime('%Y%m%dT%H:%M:%S')}</dateTime.iso8601>"
    raise TypeError(f"no XML-RPC form for {type(value).__name__}")


def marshal(value):
    """The <value> markup of `value`, built without recursion so that no
    nesting is too deep for it."""
    parts, pending = [], [value]
    while pending:
        item = pending.pop()
        if isinstance(item, _Close):
            parts.append(item)
        elif isinstance(item, (list, tuple)):
            parts.append("<value><array><data>")
            pending.append(_Close("</data></array></value>"))
            pending.extend(reversed(item))
        elif isinstance(item, dict):
            parts.append("<value><struct>")
            pending.append(_Close("</struct></value>"))
            for key, member in reversed(list(item.items())):
                pending.append(_Close("</member>"))
                pending.append(member)
                pending.append(_Close(f"<member><name>{escape(str(key))}</name>"))
        else:
            parts.append(f"<value>{_scalar(item)}</value>")
    return "".join(parts)


def request_body(method, params):
    values = "".join(f"<param>{marshal(param)}</param>" for param in params)
    return (f"<?xml version='1.0'?><methodCall><methodName>{escape(method)}</methodName>"
            f"<params>{values}</params></methodCall>").encode("utf-8")


@dataclass
class Answer:
    """A reply: the value of a result, or the code and text of a fault."""
    value: object = None
    fault: int = 0
    text: str = ""


def post(port, method, params, timeout=120):
    """Sends `method(*params)` to the server on 127.0.0.1 at `port`."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("POST", "/RPC2", request_body(method, params),
                           {"Content-Type": "text/xml"})
        response = connection.getresponse()
        data = response.read()
    finally:
        connection.close()
    assert response.status == 200, (method, response.status, data[:200])
    try:
        (value,), _ = xmlrpc.client.loads(data, use_builtin_types=True)
    except xmlrpc.client.Fault as fault:
        return Answer(fault=fault.faultCode, text=fault.faultString)
    return Answer(value=value)


def details(port):
    """The details report's text as the server renders it now."""
    answer = post(port, "generate_resultsdetails", [0])
    assert not answer.fault, answer.text
    return answer.value


def reply_of(connection, within=10):
    """The whole reply on `connection`, read until the server closes it."""
    connection.settimeout(within)
    parts = []
    while part := connection.recv(1 << 16):
        parts.append(part)
    return b"".join(parts)
