"""The server reads XML-RPC calls and writes replies and their Date header
itself: every call must give the bytes that the standard dispatcher and
request handler give, values and faults alike."""
import base64
import email.utils
import gzip
import http.client
import http.server
import io
import random
import re
import threading
import time
import tracemalloc
import types
import xml.sax.saxutils
import xmlrpc.client
import xmlrpc.server

import pytest

from velmora.kelvo import tavdriver


def exact_form(value):
    """The text of a decoded value, with its types; Binary and DateTime values
    by their contents."""
    if isinstance(value, (list, tuple)):
        return type(value)(exact_form(item) for item in value)
    if isinstance(value, dict):
        return {key: exact_form(item) for key, item in value.items()}
    if isinstance(value, xmlrpc.client.Binary):
        return ("Binary", value.data)
    if isinstance(value, xmlrpc.client.DateTime):
        return ("DateTime", value.value)
    return value


def serving(**options):
    """A server on 127.0.0.1, not yet serving, with its functions."""
    server = tavdriver.OrphanFreeSimpleXMLRPCServer(
        ("127.0.0.1", 0), requestHandler=tavdriver.RequestHandler, allow_none=True, logRequests=0,
        **options)
    server.register_function(lambda *args: repr(exact_form(args)), "echo")
    server.register_function(lambda value: nesting(value), "nesting")
    server.register_function(lambda *args: 1 / 0, "fails")
    server.register_function(lambda *args: args, "same")
    server.register_function(lambda: server.answer, "give")
    server.register_function(lambda: setattr(server, "allow_none", False), "forbid_none")
    return server


@pytest.fixture
def server():
    """A server whose functions answer with the exact form of their
    arguments, fail, give back their arguments or `server.answer`, or tell
    how deep a value nests."""
    server = serving()
    yield server
    server.server_close()


def nesting(value):
    """How many arrays and structs hold one another in a value that holds one
    item or member at each level."""
    depth = 0
    while isinstance(value, (list, dict)):
        depth, value = depth + 1, next(iter(value.values())) if isinstance(value, dict) else value[0]
    return depth


@pytest.fixture
def standard_codec(monkeypatch):
    """The names of the standard decoder's and encoder's functions, once per call."""
    used = []
    for name in ("loads", "dumps"):
        standard = getattr(xmlrpc.server, name)
        monkeypatch.setattr(xmlrpc.server, name, lambda *args, name=name, standard=standard,
                            **kwargs: used.append(name) or standard(*args, **kwargs))
    return used


def standard_reply(server, body):
    return xmlrpc.server.SimpleXMLRPCServer._marshaled_dispatch(server, body)


TEXTS = ["", "plain", "a&b<c>d\"e'f", "]]>", "tab\tline\nend", "cr\r\nlf", "\x01", "\x7f",
         "é€😀", "\ufffe", " spaced ", "&amp;", "<value>"]


def random_value(rng, depth=0):
    kinds = ["text", "int", "bool", "float", "none"] + (["list", "dict"] if depth < 4 else [])
    kind = rng.choice(kinds)
    if kind == "text":
        return rng.choice(TEXTS) + str(rng.randrange(100))
    if kind == "int":
        return rng.randrange(-2**31, 2**31)
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "float":
        return rng.choice([0.0, -1.5, 1e300, rng.random()])
    if kind == "none":
        return None
    if kind == "list":
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {rng.choice(TEXTS) + str(i): random_value(rng, depth + 1) for i in range(rng.randrange(4))}


def referenced(text):
    """Every character outside ASCII, and every carriage return, as a character reference."""
    return "".join(c if ord(c) < 0x80 and c != "\r" else f"&#x{ord(c):x};" for c in text)


# The layouts of the standard marshaller's text that other clients write.
LAYOUTS = {
    "python": lambda text: text,
    "crlf": lambda text: text.replace("\n", "\r\n"),
    "no line ends, ruby's declaration": lambda text: text.replace("\n", "").replace(
        "<?xml version='1.0'?>", '<?xml version="1.0" ?>'),
    "us-ascii with references": lambda text: referenced(text).replace(
        "<?xml version='1.0'?>", '<?xml version="1.0" encoding="us-ascii"?>'),
    "empty elements": lambda text: text.replace("<string></string>", "<string/>").replace(
        "<params>\n</params>", "<params/>").replace("<data>\n</data>", "<data/>").replace(
        "<struct>\n</struct>", "<struct/>"),
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_generated_calls_get_the_standard_reply(server, layout):
    rng = random.Random(7)
    for _ in range(400):
        params = tuple(random_value(rng) for _ in range(rng.randrange(3)))
        body = layout(xmlrpc.client.dumps(params, rng.choice(["echo", "same", "fails", "missing"]),
                                          allow_none=True)).encode()
        assert server._marshaled_dispatch(body) == standard_reply(server, body), body


DECLARATION = b"<?xml version='1.0'?>"
CALL = "<?xml version='1.0'?>\n<methodCall>\n<methodName>echo</methodName>\n<params>\n{}</params>\n</methodCall>\n"


def call_of(*values):
    return CALL.format("".join(f"<param>\n{value}\n</param>\n" for value in values)).encode()


def standard_form(body):
    """The call with a comment, which no client writes: the standard decoder reads it."""
    return body.replace(b"<params>", b"<params><!-- standard -->", 1)


def in_encoding(body, encoding, declared):
    """A call in another encoding, which its declaration names (none: the
    call has none)."""
    text = body.decode().replace(DECLARATION.decode(), "")
    if declared:
        text = DECLARATION.decode().replace("?>", f" encoding='{declared}'?>") + text
    return text.encode(encoding)


def utf16_declaration(encoding):
    """A declaration in UTF-16 (with its byte order mark) that names
    `encoding`: the XML parser reads on in that encoding."""
    return DECLARATION.decode().replace("?>", f" encoding='{encoding}'?>").encode("utf-16")


@pytest.mark.parametrize("body", [
    call_of("<value>untyped &lt;text&gt;</value>", "<value></value>", "<value> </value>"),
    call_of("<value> \n <i4>-7</i4> \t</value>", "<value><i8>+0012</i8></value>"),
    call_of("<value><int> 7</int></value>"), call_of("<value><int>1_0</int></value>"),
    call_of("<value><int>" + "9" * 5000 + "</int></value>"), call_of("<value><int></int></value>"),
    call_of("<value><boolean>2</boolean></value>"), call_of("<value><double>x</double></value>"),
    call_of("<value><double> 1e3 </double></value>"), call_of("<value><nil></nil></value>"),
    call_of("<value><string>&#60;&#x41;</string></value>"), call_of("<value><string>&bad;</string></value>"),
    call_of("<value><string><![CDATA[<x>]]></string></value>"),
    call_of("<value><string>a<!-- note -->b</string></value>"),
    call_of("<value>junk<string>x</string></value>"),
    call_of("<value><struct><member><name>k</name><value>1</value></member>"
            "<member><name>k</name><value>2</value></member></struct></value>"),
    call_of("<value><struct><member><name>k</name></member></struct></value>"),
    call_of("<value><x:struct><x:member><x:name>k</x:name><x:value>1</x:value></x:member>"
            "<member><name><![CDATA[j]]></name>\r\n<value><i8>2</i8></value></member></x:struct></value>"),
    call_of("<value><array><data></data></array></value>", "<value><array></array></value>"),
    call_of("<value><base64>eA==</base64></value>"),
    call_of("<value><dateTime.iso8601>20261214T10:00:00</dateTime.iso8601></value>"),
    call_of("<value>" + "<array><data><value>" * 40 + "x" + "</value></data></array>" * 40 + "</value>"),
    call_of("<value><string>x</string></value>").replace(b"'1.0'?>", b'"1.0" encoding="UTF-8"?>'),
    call_of("<value><string>\xe9</string></value>").replace(b"'1.0'?>", b"'1.0' encoding='latin-1'?>"),
    call_of("<value><string>x</string></value>").replace(b"<?xml version='1.0'?>\n", b""),
    call_of("<value><string>x</string></value>").replace(b"\n", b"\r\n"),
    call_of("<value><string>x</string></value>") + b"junk",
    call_of("<value><string>x</string></value>")[:-20],
    b"\xef\xbb\xbf" + call_of("<value><string>x</string></value>"),
    call_of("<value><string>\xff</string></value>".encode("latin-1").decode("latin-1")).replace(
        b"\xc3\xbf", b"\xff"),
    b"<methodCall><methodName>echo</methodName></methodCall>",
    b"<methodCall><methodName>echo</methodName><params/></methodCall>",
    b"not xml at all",
    *(in_encoding(call_of("<value><string>x€</string></value>"), encoding, declared)
      for encoding, declared in [("utf-16", "utf-16"), ("utf-16", None), ("utf-16-be", "UTF-16"),
                                 ("utf-16-le", None), ("utf-16-le", "utf-16le"),
                                 ("utf-16-le", "utf-16be"), ("utf-32", "utf-32"),
                                 ("utf-32-be", None), ("utf-8", "utf-16")]),
    utf16_declaration("latin-1") + call_of("<value><string>\xe9</string></value>".encode(
        "latin-1").decode("latin-1")).replace(b"\xc3\xa9", b"\xe9")[len(DECLARATION):],
    utf16_declaration("utf-8") + call_of("<value><string>x</string></value>")[len(DECLARATION):],
    *(call_of("<value><string>x</string></value>").replace(DECLARATION, declaration.encode())
      for declaration in ['<?xml version="1.0" ?>', "<?xml version='1.1'?>", "<?xml version = '1.0'\r\n?>",
                          '<?xml version="1.0" encoding="Utf-8" standalone="yes" ?>',
                          "<?xml version='1.0' standalone='maybe'?>", '<?xml version="1.0"encoding="utf-8"?>',
                          "<?xml version='1.0' encoding='ascii'?>", "<?xml encoding='utf-8'?>", " <?xml version='1.0'?>"]),
    call_of("<value><string>\xe9</string></value>").replace(DECLARATION, b"<?xml version='1.0' encoding='US-ASCII'?>"),
    *(call_of(f"<value><string>{text}</string></value>", f"<value><struct><member><name>{text}</name>"
              "<value/></member></struct></value>")
      for text in ["&#65;&#x42;&#x00043;", "&#0;", "&#xD800;", "&#x110000;", "&#X41;", "&#x;", "&#1114111;",
                   "&#13;&#10;&#9;", "&#xFFFE;", "&#65", "a\rb\r\nc\n\rd", "\r"]),
    call_of("<value/>", "<value><string/></value>", "<value><struct/></value>",
            "<value><array><data/></array></value>", "<value> <nil>x</nil>\r\n</value>"),
    call_of("<value><array/></value>"), call_of("<value><i4/></value>"), call_of("<value><nil>&bad;</nil></value>"),
    *(call_of(f"<value><{tag}>{text}</{tag}></value>")
      for tag, text in [("dateTime.iso8601", "20261215T10:00:00"), ("dateTime.iso8601", "junk"),
                        ("dateTime.iso8601", ""), ("base64", "eA=="), ("base64", "!"), ("base64", "\r\neA==\r\n"),
                        ("bigdecimal", "1.50"), ("bigdecimal", "x"), ("biginteger", "12"), ("float", "2"),
                        ("i1", "7"), ("i2", "-8"), ("fault", "x"), ("struct", "")]),
    call_of("<value><base64/></value>"), call_of("<value><dateTime.iso8601/></value>"),
    b"<methodCall><methodName/><params/></methodCall>", b"<methodCall>\r\n<methodName>e</methodName></methodCall>",
    b"<methodCall><methodName>echo</methodName><params><param><value>x</value></param>\r</params></methodCall>\r",
], ids=lambda body: body[-60:].decode("latin-1"))
@pytest.mark.parametrize("use_builtin_types", [False, True], ids=["standard types", "builtin types"])
def test_calls_in_any_form_get_the_standard_reply(body, use_builtin_types):
    server = serving(use_builtin_types=use_builtin_types)
    try:
        assert server._marshaled_dispatch(body) == standard_reply(server, body)
    finally:
        server.server_close()


def test_the_reply_follows_switches_that_the_request_changed(server):
    body = xmlrpc.client.dumps((), "forbid_none").encode()
    ours = server._marshaled_dispatch(body)
    server.allow_none = True
    assert ours == standard_reply(server, body)
    assert b"cannot marshal None" in ours


def test_a_client_call_and_its_reply_take_neither_standard_codec(server, standard_codec):
    body = xmlrpc.client.dumps(({"clienthost": "h", "pid": "1", "result": {"value": "passed"}},),
                               "same", allow_none=True).encode()
    server._marshaled_dispatch(body)
    assert standard_codec == []
    server._marshaled_dispatch(body.replace(b"<params>", b"<params><!-- standard -->"))
    assert standard_codec == ["loads", "dumps"]


# Calls as real clients write them, from their documented output: each
# client's declaration, layout, escapes and types. A request struct, then
# the other types that each writes.
REQUEST = {"clienthost": "host", "pid": "4711", "tcid": "t<1> & \"2\"", "logfilepath": "/tmp/t.log",
           "result": {"value": "passed"}}
OTHER_TYPES = [-7, 2**31 - 1, True, 1.5, "é ü €", "", None, [], {}, [1, "two", [3.0]],
               xmlrpc.client.DateTime("20261215T10:00:00"), xmlrpc.client.Binary(b"\x00bytes")]


def compact_value(value, escape):
    """A value as the Perl and Ruby clients write it: no line ends, empty
    arrays and structs as empty elements, texts with `escape`."""
    if isinstance(value, dict):
        members = "".join(f"<member><name>{escape(key)}</name>{compact_value(item, escape)}</member>"
                          for key, item in value.items())
        return f"<value><struct>{members}</struct></value>" if members else "<value><struct/></value>"
    if isinstance(value, list):
        items = "".join(compact_value(item, escape) for item in value)
        return f"<value><array><data>{items}</data></array></value>" if items else \
            "<value><array><data/></array></value>"
    return typed(value, escape, 2**31 > value > -2**31 if type(value) is int else None)


def typed(value, escape, small_integer=None):
    """The typed element of a value that holds no others."""
    if value is None:
        return "<value><nil/></value>"
    if isinstance(value, bool):
        return f"<value><boolean>{int(value)}</boolean></value>"
    if isinstance(value, int):
        return f"<value><{'i4' if small_integer else 'i8'}>{value}</{'i4' if small_integer else 'i8'}></value>"
    if isinstance(value, float):
        return f"<value><double>{value!r}</double></value>"
    if isinstance(value, xmlrpc.client.DateTime):
        return f"<value><dateTime.iso8601>{value.value}</dateTime.iso8601></value>"
    if isinstance(value, xmlrpc.client.Binary):
        return f"<value><base64>{base64.b64encode(value.data).decode()}</base64></value>"
    return f"<value><string>{escape(value)}</string></value>"


def perl_escape(text):
    """RPC::XML and XMLRPC::Lite: the five named entities, a carriage return
    by reference, and (in US-ASCII) every other character by reference."""
    text = xml.sax.saxutils.escape(text, {'"': "&quot;", "'": "&apos;", "\r": "&#xd;"})
    return "".join(c if ord(c) < 0x80 else f"&#x{ord(c):x};" for c in text)


def ruby_escape(text):
    return xml.sax.saxutils.escape(text)


def compact_call(declaration, escape, params):
    params = "".join(f"<param>{compact_value(value, escape)}</param>" for value in params)
    return (declaration + "<methodCall><methodName>echo</methodName>" +
            (f"<params>{params}</params>" if params else "<params/>") + "</methodCall>")


def axmlrpc_element(name, *children):
    """An element as aXMLRPC writes it: a line end before and after it, and
    empty as an empty element."""
    inside = "".join(children)
    return f"\n<{name}>{inside}</{name}>\n" if inside else f"\n<{name}/>\n"


def axmlrpc_value(value):
    if isinstance(value, dict):
        return axmlrpc_element("value", axmlrpc_element("struct", *(
            axmlrpc_element("member", axmlrpc_element("name", ruby_escape(key)), axmlrpc_value(item))
            for key, item in value.items())))
    if isinstance(value, list):
        return axmlrpc_element("value", axmlrpc_element("array", axmlrpc_element(
            "data", *map(axmlrpc_value, value))))
    inner = typed(value, ruby_escape, type(value) is int and 2**31 > value > -2**31)
    tag, text = re.fullmatch(r"<value><([^/>]+)/?>(.*?)(?:</\1>)?</value>", inner, re.S).groups()
    return axmlrpc_element("value", axmlrpc_element(tag, text))


def axmlrpc_call(params):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n' + axmlrpc_element("methodCall", axmlrpc_element(
        "methodName", "echo"), axmlrpc_element("params", *(
            axmlrpc_element("param", axmlrpc_value(value)) for value in params))))


CLIENTS = {
    "python": lambda params: xmlrpc.client.dumps(tuple(params), "echo", allow_none=True),
    "perl RPC::XML": lambda params: compact_call('<?xml version="1.0" encoding="us-ascii"?>',
                                                 perl_escape, params),
    "perl XMLRPC::Lite": lambda params: compact_call('<?xml version="1.0" encoding="UTF-8"?>',
                                                     perl_escape, params),
    "ruby": lambda params: compact_call('<?xml version="1.0" ?>', ruby_escape, params) + "\n",
    "java aXMLRPC": axmlrpc_call,
}
CLIENT_CALLS = {f"{client}, {what}": write(params).encode()
                for client, write in CLIENTS.items()
                for what, params in [("request", [REQUEST]), ("other types", OTHER_TYPES),
                                     ("no params", []),
                                     ("carriage returns", ["line\r\nnext\rlast", {"k\r": "v"}])]}


@pytest.mark.parametrize("use_builtin_types", [False, True], ids=["standard types", "builtin types"])
@pytest.mark.parametrize("body", CLIENT_CALLS.values(), ids=CLIENT_CALLS.keys())
def test_calls_as_real_clients_write_them_are_read_natively_with_the_standard_reply(
        standard_codec, body, use_builtin_types):
    server = serving(use_builtin_types=use_builtin_types)
    try:
        ours = server._marshaled_dispatch(body)
        assert standard_codec == []
        assert ours == standard_reply(server, body)
        assert b"<fault>" not in ours
    finally:
        server.server_close()


def test_a_gzipped_python_call_is_read_natively_with_the_standard_reply(server, standard_codec):
    body = CLIENT_CALLS["python, other types"]
    ours = compressed_answer(server, body)
    assert standard_codec == []
    assert ours == standard_reply(server, body)


class Plain:
    def __init__(self):
        self.field = "x"


def chain(depth, kind=list):
    """Lists or dicts, each holding the next, the innermost holding "x"."""
    value = "x"
    for _ in range(depth):
        value = [value] if kind is list else {"n": value}
    return value


def in_itself(kind):
    value = kind()
    if kind is list:
        value.append(value)
    else:
        value["me"] = value
    return value


# How the standard marshaller writes each level of a chain, around the
# innermost value.
LEVEL_TEXT = {list: ("<value><array><data>\n", "</data></array></value>\n"),
              dict: ("<value><struct>\n<member>\n<name>n</name>\n", "</member>\n</struct></value>\n")}


def answer_id(answer):
    """The answer's repr, or its type's name where the repr would show its
    address: an id that every process collects alike."""
    if type(answer).__repr__ is object.__repr__:
        return f"<{type(answer).__qualname__}>"
    return repr(answer)


@pytest.mark.parametrize("allow_none", [True, False])
@pytest.mark.parametrize("answer", [
    None, True, False, 0, -2**31, 2**31 - 1, 2**31, -2**31 - 1, 1.5, "a&<>\"'\n", "\ud800", "é😀",
    [], (), {}, {"k": [1, {"n": None}], "": ("t",)}, {1: "x"}, b"bytes", xmlrpc.client.Binary(b"x"),
    [[[[["deep"]]]]] * 2, eval("[" * 40 + "]" * 40), Plain(), object(), type("Text", (str,), {})("t"),
    0.1, -0.0, 1e300, 5e-324, float("inf"), float("nan"), [1.0, {"f": 2.5}],
    chain(150), chain(150, dict), in_itself(list), in_itself(dict), [chain(40, dict)] * 3,
], ids=lambda answer: answer_id(answer)[:60])
def test_replies_are_those_of_the_standard_marshaller(server, answer, allow_none):
    server.allow_none, server.answer = allow_none, answer
    body = xmlrpc.client.dumps((), "give").encode()
    assert server._marshaled_dispatch(body) == standard_reply(server, body)


@pytest.mark.parametrize("kind", [list, dict], ids=["arrays", "structs"])
def test_replies_of_any_depth_are_written_as_the_standard_marshaller_writes_each_level(
        server, kind):
    depth = 100_000  # far beyond what the standard marshaller's recursion reaches
    server.answer = chain(depth, kind)
    opening, closing = LEVEL_TEXT[kind]
    expected = ("<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n" + opening * depth +
                "<value><string>x</string></value>\n" + closing * depth +
                "</param>\n</params>\n</methodResponse>\n")
    assert server._marshaled_dispatch(xmlrpc.client.dumps((), "give").encode()) == expected.encode()


def deep_call(depth, kind, line_end="\n", inner="<value><string>x</string></value>\n"):
    """A call of `nesting` with a chain `depth` levels deep around `inner`, in
    the standard marshaller's layout, with its line ends."""
    opening, closing = LEVEL_TEXT[kind]
    value = opening * depth + inner + closing * depth
    return call_of(value).decode().replace("echo", "nesting").replace("\n", line_end).encode()


@pytest.mark.parametrize("kind", [list, dict], ids=["arrays", "structs"])
def test_a_plain_call_of_any_depth_is_read_natively(server, standard_codec, kind):
    reply = server._marshaled_dispatch(deep_call(100_000, kind))
    assert xmlrpc.client.loads(reply)[0] == (100_000,)
    assert standard_codec == []


@pytest.mark.parametrize("body", [
    deep_call(1_000, dict).replace(b"struct>", b"x:struct>"),
    deep_call(1_000, list).replace(b"<value><array>", b"<value><!-- a level --><array>"),
    deep_call(1_000, list).replace(b"<?xml version='1.0'?>", b"<?xml version='1.0' encoding='utf-16'?>").decode().encode("utf-16"),
    deep_call(1_000, list).decode().replace("'1.0'?>", "'1.0' encoding='utf-16'?>").encode("utf-16-be"),
    utf16_declaration("latin-1") + deep_call(1_000, list)[len(DECLARATION):],
], ids=["prefixed tags", "comments", "utf-16", "utf-16-be", "utf-16 declaring single bytes"])
def test_a_call_in_another_form_nested_too_deep_for_the_standard_decoder_is_refused_unread(
        server, standard_codec, body):
    with pytest.raises(xmlrpc.client.Fault) as refused:
        xmlrpc.client.loads(server._marshaled_dispatch(body))
    assert refused.value.faultCode == 1
    assert refused.value.faultString == (
        "<class 'ValueError'>:the call's XML elements nest deeper than 3000 levels, which only "
        "its plain form (as XML-RPC clients write it, in UTF-8) may do")
    assert standard_codec == []


@pytest.mark.parametrize("body", [
    call_of("<value><string>&x;</string></value>").replace(
        b"<methodCall>", b'<!DOCTYPE methodCall [<!ENTITY x "text">]><methodCall>'),
    call_of("<value><string>x</string></value>").replace(
        b"<methodCall>", b"<!DOCTYPE methodCall><methodCall>").decode().encode("utf-16"),
], ids=["entity", "utf-16"])
def test_a_call_that_declares_a_document_type_is_refused_unread(server, standard_codec, body):
    with pytest.raises(xmlrpc.client.Fault) as refused:
        xmlrpc.client.loads(server._marshaled_dispatch(body))
    assert refused.value.faultString == (
        "<class 'ValueError'>:the call holds a document type declaration, which XML-RPC calls do "
        "not hold")
    assert standard_codec == []


def closing_over(levels, text):
    """A call of `nesting` with `levels` arrays, the innermost closing right
    after `text`: the decoder joins that text again at each closing tag."""
    return deep_call(levels, list, inner=text)


ZERO_BYTE = "the call holds a zero byte outside UTF-16 or UTF-32 text, where it is a character that XML forbids"
GATHERED = ("the call's closing tags would have the standard decoder join text that the XML parser hands "
            "over in pieces again and again, at more than 2 times the cost of reading the call, which "
            "only its plain form (as XML-RPC clients write it, in UTF-8) may do")
LONG_TOKEN = ("the call holds a tag, comment, processing instruction or declaration longer than 1 MiB, "
              "which XML-RPC calls do not hold")
STRUCT_KEY = ("the call holds a struct whose keys the standard decoder would take from other elements "
              "than <name>, which XML-RPC clients always write")
MIB = 2**20
COLLIDING = 2**61 - 1  # integers that are multiples of it hash alike


def struct_of(members):
    """A call of `echo` with one struct of these members, in another form
    than the ones that clients write (a comment)."""
    return call_of("<value><struct><!-- standard -->" + members + "</struct></value>")


@pytest.mark.parametrize("body, refusal", [
    (deep_call(5_000, list) + b"\0", ZERO_BYTE),
    (call_of("<value><string>a\0b</string></value>"), ZERO_BYTE),
    (call_of("<value><string>&x;</string></value>").replace(
        b"<methodCall>", b'<!DOCTYPE methodCall [<!ENTITY x "text">]><methodCall>') + b"\0", ZERO_BYTE),
    (in_encoding(call_of("<value><string>x</string></value>"), "utf-8", "utf-16") + b"\0", ZERO_BYTE),
    (utf16_declaration("latin-1") + call_of("<value><string>a\0b</string></value>")[len(DECLARATION):],
     ZERO_BYTE),
    (closing_over(330, "<!-- standard -->" + " " * MIB), GATHERED),
    (closing_over(330, "<!-- standard -->" + "\n" * 100_000), GATHERED),
    (closing_over(330, "<![CDATA[" + " " * MIB + "]]>").replace(b"<value>", b"<x:value>").replace(
        b"</value>", b"</x:value>").replace(b"array>", b"x:array>"), GATHERED),
    (closing_over(330, "\r\n" * 100_000).decode().encode("utf-16"), GATHERED),
    (call_of("<!--" + " " * MIB + "--><value>x</value>"), LONG_TOKEN),
    (call_of("<?pi" + " " * MIB + "?><value>x</value>"), LONG_TOKEN),
    (call_of("<value kind='" + " " * MIB + "'>x</value>"), LONG_TOKEN),
    (call_of("<value" + " " * MIB).split(b"\n</param>")[0], LONG_TOKEN),
    (utf16_declaration("latin-1").replace(" ".encode("utf-16-le"), " ".encode("utf-16-le") * MIB, 1) +
     call_of("<value>x</value>")[len(DECLARATION):], LONG_TOKEN),
    *((struct_of(members), STRUCT_KEY) for members in [
        "".join(f"<member><value><i8>{n * COLLIDING}</i8></value><value>x</value></member>"
                for n in range(1, 4)),
        "<member><int>1</int><value>x</value></member>",
        "<member><boolean>1</boolean><value>x</value></member>",
        "<member><value><double>1.5</double></value><value>x</value></member>",
        "<member><bigdecimal>1</bigdecimal><value>x</value></member>",
        "<member><value>text</value><value>x</value></member>",
        "<member><name>k</name><value><i4>1</i4><i4>2</i4></value></member>"
        "<member><name>j</name><value>x</value></member>",
        "<member><value>x</value><name>k</name></member>",
        "<x:member><x:i8>1</x:i8><x:value>x</x:value></x:member>",
    ]),
], ids=["zero byte after the call", "zero byte in a text", "zero byte with a document type",
        "zero byte under a lying UTF-16 declaration", "zero byte after a move to single bytes",
        "spaces", "line ends", "prefixed tags around a section", "UTF-16",
        "comment", "instruction", "attribute", "unclosed tag", "declaration moving to single bytes",
        "i8 keys that hash alike", "int key", "boolean key", "double key", "decimal key",
        "untyped value as key", "value of two values", "value before its name", "prefixed i8 key"])
def test_a_call_that_the_standard_decoder_would_take_far_longer_over_is_refused_unread(
        server, standard_codec, body, refusal):
    with pytest.raises(xmlrpc.client.Fault) as refused:
        xmlrpc.client.loads(server._marshaled_dispatch(body))
    assert refused.value.faultCode == 1
    assert refused.value.faultString == "<class 'ValueError'>:" + refusal
    assert standard_codec == []


@pytest.mark.parametrize("value", [
    {"result": {"log": ["line\r\n" * 50_000]}},
    [[[[[[["line\r\n" * 50_000]]]]]]],
    {"data": xmlrpc.client.Binary(b"x" * MIB), "when": xmlrpc.client.DateTime(0)},
], ids=["text in a struct", "text seven arrays deep", "base64"])
def test_client_calls_in_another_form_are_decoded(server, standard_codec, value):
    body = standard_form(xmlrpc.client.dumps((value,), "echo", allow_none=True).encode())
    assert server._marshaled_dispatch(body) == standard_reply(server, body)
    assert standard_codec[0] == "loads"


def text_deep(levels, kind, text, line_end="\n"):
    """A call of `same` with `text` `levels` arrays or structs deep, in the
    standard marshaller's layout with these line ends, and a comment that
    keeps it from the native reader."""
    body = deep_call(levels, kind, line_end, inner=f"<value><string>{text}</string></value>")
    return body.replace(b"nesting", b"same").replace(b"<params>", b"<params><!-- standard -->", 1)


@pytest.mark.parametrize("body", [
    text_deep(400, list, "é" * 60_000),
    text_deep(400, list, "é" * 60_000, line_end=""),
    text_deep(25, list, "é" * MIB),
    text_deep(12, list, "é" * 4 * MIB),
    text_deep(12, list, "x" * 4 * MIB).decode().replace("'1.0'?>", "'1.0' encoding='utf-16'?>").encode(
        "utf-16"),
    text_deep(7, dict, "line\r\n" * (17 * MIB // 6)),
], ids=["60,000 characters 400 arrays deep", "the same without line ends", "1 Mi characters 25 deep",
        "4 Mi characters 12 deep", "4 Mi characters in UTF-16", "a 17 MiB log 7 structs deep"])
def test_long_texts_in_one_piece_or_in_few_levels_are_decoded(server, standard_codec, body):
    assert server._marshaled_dispatch(body) == standard_reply(server, body)
    assert standard_codec[0] == "loads"


def answer_over_http(server, body, headers):
    """The reply body to `body` posted to the server, which handles that one
    request in a thread."""
    handling = threading.Thread(target=server.handle_request)
    handling.start()
    connection = http.client.HTTPConnection(*server.server_address, timeout=60)
    try:
        connection.request("POST", "/RPC2", body, headers)
        return connection.getresponse().read()
    finally:
        connection.close()
        handling.join()


def compressed_answer(server, body):
    return answer_over_http(server, gzip.compress(body),
                            {"Content-Type": "text/xml", "Content-Encoding": "gzip"})


DECODED_LIMIT = 20 * MIB  # what the standard handler decodes of a compressed body at the most
LOG_LINE = "2026-12-15 08:00:01 INFO worker 3: step 17 of job 4 passed\r\n"
SHORT_LOG_LINE = "2026-12-15 08:00:01 step 17 ok.\n"  # the README's shortest lines of a 20 MiB log


def filled(text, piece):
    """A call of `echo` whose text ends in as many `piece` as the decoded limit holds."""
    room = DECODED_LIMIT - len(call_of(text)) - 30
    return call_of(text + piece * (room // len(piece.encode())))


@pytest.mark.parametrize("body", [
    filled("<value><string>", LOG_LINE).replace(b"\n</param>", b"</string></value>\n</param>"),
    filled("<value><string>", "é ü " + LOG_LINE).replace(b"\n</param>", b"</string></value>\n</param>"),
    filled("<value><string>", SHORT_LOG_LINE).replace(b"\n</param>", b"</string></value>\n</param>"),
    call_of(*[f"<value><struct><member><name>n</name><value><i4>{n}</i4></value></member>"
              f"<member><name>t</name><value>test {n}\r\n</value></member></struct></value>"
              for n in range(50_000)]),
], ids=["20 MiB of log lines", "20 MiB of log lines with accents", "20 MiB of lines of 32 bytes",
        "50,000 small structs"])
@pytest.mark.parametrize("form", [lambda body: body, standard_form], ids=["client form", "standard form"])
def test_compressed_calls_of_ordinary_text_and_values_are_decoded(server, body, form):
    body = form(body)
    assert compressed_answer(server, body) == standard_reply(server, body)


SHORT_LINES = "".join(f"ok {n}\n" for n in range(10))  # a test log's lines of 5 bytes


def short_line_log(form):
    """A call of `echo` with a test log of short lines, as big as the
    decoded limit holds in each form, with CRLF line ends, a date beside it
    or a US-ASCII declaration."""
    log = SHORT_LINES * ((DECODED_LIMIT - 1000) // (len(SHORT_LINES) + 10))
    if form == "crlf":
        return xmlrpc.client.dumps((log,), "echo").replace("\n", "\r\n").encode()
    if form == "date":
        return xmlrpc.client.dumps((log, xmlrpc.client.DateTime("20261215T10:00:00")), "echo").encode()
    return xmlrpc.client.dumps((log,), "echo").encode().replace(
        DECLARATION, b'<?xml version="1.0" encoding="us-ascii"?>')


@pytest.mark.parametrize("form", ["crlf", "date", "us-ascii"])
def test_a_compressed_test_log_of_short_lines_gets_the_standard_reply(server, form):
    body = short_line_log(form)
    assert compressed_answer(server, body) == standard_reply(server, body)


SENT_COMPRESSED = ("the call was sent compressed, and the standard decoder's work on its XML elements and "
                   "pieces of text would cost more than reading 1024 bytes for each byte sent, and 256 MiB "
                   "beyond that, which only its plain form (as XML-RPC clients write it, in UTF-8) may do")


NAME_SPLIT_AT_EVERY_COLON = "ab:" * (MIB // 3 - 100) + "ab"
ATTRIBUTES = "".join(f" a{n}=''" for n in range(50))


@pytest.mark.parametrize("body", [
    filled("<value><string>x</string></value>", "<a/>"),
    filled("<value><string>x</string></value>", f"<{NAME_SPLIT_AT_EVERY_COLON}/>"),
    filled("<value><string>x</string></value>", f"<e{ATTRIBUTES}/>"),
    filled("<value><string><!-- standard -->", "\r\n").replace(
        b"\n</param>", b"</string></value>\n</param>"),
], ids=["20 MiB of small elements", "20 names of 1 MiB split at every colon",
        "20 MiB of tags of 50 attributes", "20 MiB of line ends"])
def test_a_compressed_call_that_the_decoder_would_take_far_longer_over_than_over_its_size_is_refused(
        server, standard_codec, body):
    with pytest.raises(xmlrpc.client.Fault) as refused:
        xmlrpc.client.loads(compressed_answer(server, body))
    assert refused.value.faultString == "<class 'ValueError'>:" + SENT_COMPRESSED
    assert standard_codec == []


def test_a_call_in_another_form_as_deep_as_the_standard_decoder_takes_it_is_decoded(server):
    body = deep_call(900, dict, "\r\n")
    assert xmlrpc.client.loads(server._marshaled_dispatch(body))[0] == (900,)


@pytest.mark.parametrize("encoding", ["utf-8", "utf-16", "latin-1", "ascii"])
@pytest.mark.parametrize("answer, received", [
    ("plain é €", "plain é €"),
    ("bell \x07, nul \x00, tab \t, escape \x1b", "bell \ufffd, nul \ufffd, tab \t, escape \ufffd"),
], ids=["plain", "control characters"])
def test_replies_in_any_encoding_reach_the_client_with_control_characters_replaced(
        encoding, answer, received):
    server = serving(encoding=encoding)
    try:
        server.answer = answer
        body = xmlrpc.client.dumps((), "give").encode()
        reply = server._marshaled_dispatch(body)
        assert xmlrpc.client.loads(reply)[0] == (received,)
        if answer == received:
            assert reply == standard_reply(server, body)
    finally:
        server.server_close()


def test_a_burst_of_new_names_leaves_the_job_s_text_table_within_a_request(driver):
    server = serving()
    server.register_instance(driver)  # the driver's table shares the names it reads

    def call(names):
        server._marshaled_dispatch(
            xmlrpc.client.dumps(({name: 1 for name in names},), "test_connection").encode())

    try:
        call(f"steady{n}" for n in range(100))
        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            call(f"{n:06}" + "b" * 100 for n in range(100_000))  # about 15 MB of names
            call(["steady1"])
            growth = tracemalloc.get_traced_memory()[0] - before
        finally:
            tracemalloc.stop()
        assert growth < 2**20
    finally:
        server.server_close()


def test_the_date_header_is_the_standard_one_for_every_second(monkeypatch):
    handler = tavdriver.RequestHandler.__new__(tavdriver.RequestHandler)
    for now in (1000.2, 1000.9, 1001.0, 999.5, 999.2, 999.9999996, 1000.0000004):
        monkeypatch.setattr(time, "time", lambda: now)
        assert handler.date_time_string() == email.utils.formatdate(now, usegmt=True)
    assert handler.date_time_string(86400) == "Fri, 02 Jan 1970 00:00:00 GMT"


class Trickle(io.RawIOBase):
    """A connection whose bytes arrive a few at a time."""

    def __init__(self, data):
        self.data = data

    def readable(self):
        return True

    def readinto(self, buffer):
        piece, self.data = self.data[:7], self.data[7:]
        buffer[:len(piece)] = piece
        return len(piece)


def message_form(message):
    """A parsed header message's fields, with its defects by kind and any
    messages that it holds by their own fields."""
    form = dict(vars(message))
    form["defects"] = [type(defect).__name__ for defect in form["defects"]]
    if isinstance(form["_payload"], list):
        form["_payload"] = [message_form(part) for part in form["_payload"]]
    return form


def parsed(data, parse, trickle=False):
    """What `parse` makes of an HTTP request: its answer, the handler's
    request fields and headers, what it wrote and what it left unread."""
    handler = tavdriver.RequestHandler.__new__(tavdriver.RequestHandler)
    handler.rfile = io.BufferedReader(Trickle(data) if trickle else io.BytesIO(data))
    handler.wfile = io.BytesIO()
    handler.client_address = ("127.0.0.1", 1)
    handler.server = types.SimpleNamespace(logRequests=False)
    handler.raw_requestline = handler.rfile.readline(65537)
    answer = parse(handler)
    fields = {name: getattr(handler, name, None) for name in (
        "command", "path", "request_version", "requestline", "close_connection")}
    headers = None
    if getattr(handler, "headers", None) is not None:
        headers = message_form(handler.headers)
    return answer, fields, headers, handler.wfile.getvalue(), handler.rfile.read()


PLAIN_HEADERS = (b"Host: 127.0.0.1:4000\r\nAccept-Encoding: gzip\r\nUser-Agent: Python-xmlrpc/3.11\r\n"
                 b"Content-Type: text/xml\r\nContent-Length: 4\r\n")


@pytest.mark.parametrize("data", [
    b"POST /RPC2 HTTP/1.0\r\n" + PLAIN_HEADERS + b"\r\nbody",
    b"POST /RPC2 HTTP/1.1\r\n" + PLAIN_HEADERS + b"X-Empty:\r\nX-Tab:\t\tv \r\nHost: again\r\n\r\nbody",
    b"POST //RPC2 HTTP/1.0\r\n" + PLAIN_HEADERS + b"\r\n",
    b"GET /RPC2 HTTP/1.0\r\n" + PLAIN_HEADERS + b"\r\n",
    b"POST /RPC2 HTTP/2.0\r\n" + PLAIN_HEADERS + b"\r\n",
    b"POST /RPC2\r\n" + PLAIN_HEADERS + b"\r\n",
    b"POST /RPC2 HTTP/1.1\r\nConnection: keep-alive\r\n" + PLAIN_HEADERS + b"\r\n",
    b"POST /RPC2 HTTP/1.1\r\nconnection: close\r\n" + PLAIN_HEADERS + b"\r\n",
    b"POST /RPC2 HTTP/1.1\r\nExpect: 100-continue\r\n" + PLAIN_HEADERS + b"\r\n",
    b"POST /RPC2 HTTP/1.0\r\ncontent-type: Multipart/mixed; boundary=x\r\n\r\n",
    b"POST /RPC2 HTTP/1.0\r\nContent-Type: message/rfc822\r\n\r\n",
    b"POST /RPC2 HTTP/1.0\r\nX-Folded: a\r\n b\r\n" + PLAIN_HEADERS + b"\r\n",
    b"POST /RPC2 HTTP/1.0\r\nX-Latin: caf\xe9\r\n" + PLAIN_HEADERS + b"\r\n",
    b"POST /RPC2 HTTP/1.0\r\nno colon\r\n" + PLAIN_HEADERS + b"\r\n",
    b"POST /RPC2 HTTP/1.0\r\n: empty name\r\n" + PLAIN_HEADERS + b"\r\n",
    b"POST /RPC2 HTTP/1.0\nHost: x\nContent-Length: 0\n\n",
    b"POST /RPC2 HTTP/1.0\r\n" + b"X-Many: 1\r\n" * 120 + b"\r\n",
    b"POST /RPC2 HTTP/1.0\r\nX-Long: " + b"v" * 70000 + b"\r\n\r\n",
    b"POST /RPC2 HTTP/1.0\r\n" + PLAIN_HEADERS,
    b"",
], ids=lambda data: data[:60].decode("latin-1"))
@pytest.mark.parametrize("trickle", [False, True], ids=["buffered", "trickling"])
def test_requests_are_parsed_as_the_standard_handler_parses_them(monkeypatch, data, trickle):
    monkeypatch.setattr(time, "time", lambda: 1000.0)
    standard = http.server.BaseHTTPRequestHandler.parse_request
    assert parsed(data, tavdriver.RequestHandler.parse_request, trickle) == \
        parsed(data, standard, trickle)


def test_a_client_request_is_parsed_without_the_email_parser(monkeypatch):
    used = []
    standard = http.client.parse_headers
    monkeypatch.setattr(http.client, "parse_headers",
                        lambda *args, **kwargs: used.append(1) or standard(*args, **kwargs))
    request = b"POST /RPC2 HTTP/1.1\r\n" + PLAIN_HEADERS + b"\r\nbody"
    assert parsed(request, tavdriver.RequestHandler.parse_request)[0] is True
    assert used == []
    assert parsed(request, tavdriver.RequestHandler.parse_request, trickle=True)[0] is True
    assert used == [1]
