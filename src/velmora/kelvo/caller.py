"""Calls of the report server's requests by name: the wire half of its client.

A `Caller` sends a request named by its caller, with the process's host name
and process id added to a struct request as `clienthost` and `pid`, and
names the server in a socket error. `velmora.kelvo.client.TavClient` adds one
method per request. This module imports only the standard library, so that
a process that sends requests by name (a pytest worker of the plugin) loads
none of the server's modules.
"""
import getpass
import os
import socket
import xmlrpc.client
from xmlrpc.client import escape


def login_name():
    """The login name of this process, or its user id as text when the
    system knows no name for it."""
    try:
        return getpass.getuser()
    except (KeyError, OSError):
        return str(os.getuid())


# Seconds that one socket operation of a one-shot call may wait: far more
# than a loaded server takes to answer, so that only a server that has
# stopped answering fails a call.
SOCKET_TIMEOUT = 60.0

# Values the client supplies when the caller leaves them out: a testsuite
# needs the user who runs the job.
REQUEST_DEFAULTS = {"start_testsuite": lambda: {"user": login_name()}}


class Caller:
    """Sends requests by name to the report server at `servername`:`port`."""

    def __init__(self, port, servername, transport=None, pid=None):
        """`transport`: an `xmlrpc.client.Transport` for the requests, for
        example a `OneShotTransport`; the standard one when left out. `pid`:
        the process id text that names the client, when not this process's
        own (a second client of the process)."""
        self._serverport = port
        self._servername = servername
        self._clienthost = socket.gethostname()
        self._pid = str(os.getpid()) if pid is None else pid
        self._transport = transport or xmlrpc.client.Transport()
        self._server = xmlrpc.client.ServerProxy(f"http://{servername}:{port}/RPC2",
                                                 transport=self._transport, allow_none=True)

    def connect(self, parent_pid=None):
        """Registers this process with the server, under the client of the
        process that started it, or under the client of this host named by
        `parent_pid` (the first client to register becomes the root of the
        server's client tree)."""
        self.send_plain("register_client", self._clienthost, self._pid, self._clienthost,
                        str(os.getppid()) if parent_pid is None else parent_pid)

    def send(self, name, /, **values):
        """Sends the request `name`: the named values, with this process's
        clienthost and pid, form its struct. Returns what the request returns."""
        return self.send_plain(name, self.struct(name, values))

    def struct(self, name, values):
        """The struct of the request `name` with the named `values`: what
        `send` sends, for a call of `send_batch`."""
        supplied = REQUEST_DEFAULTS[name]() if name in REQUEST_DEFAULTS else {}
        return {**supplied, **values, "clienthost": self._clienthost, "pid": self._pid}

    def send_plain(self, name, /, *values):
        """Sends the request `name` with the plain values given, by position."""
        try:
            return getattr(self._server, name)(*values)
        except OSError as error:
            raise _naming_the_server(error, name, self._servername, self._serverport) from error

    def send_batch(self, calls):
        """Sends the `calls`, each a request's name and its plain values
        (`(name, (value, ...))`; `struct` makes a struct request's value), in
        one request over one connection (`system.multicall`): the server runs
        them in order, each as if it came alone. Returns, in the same order,
        what each call returned or, in its place, the `xmlrpc.client.Fault`
        that it raised. A transport that leaves a reply without a fault
        unread (its `decoded` gives None) has each call answer None."""
        try:
            answers = self._transport.request(f"{self._servername}:{self._serverport}",
                                              "/RPC2", multicall_xml(calls))
        except OSError as error:
            raise _naming_the_server(error, "system.multicall", self._servername,
                                     self._serverport) from error
        answers = answers[0] if len(answers) == 1 else answers  # as ServerProxy answers
        if answers is None:
            return [None] * len(calls)
        return [answer[0] if isinstance(answer, list)
                else xmlrpc.client.Fault(answer["faultCode"], answer["faultString"])
                for answer in answers]


# The XML of a system.multicall request around its calls, and of one call
# around its values, as xmlrpc.client writes them.
MULTICALL_HEAD = ("<?xml version='1.0'?>\n<methodCall>\n<methodName>system.multicall"
                  "</methodName>\n<params>\n<param>\n<value><array><data>\n")
MULTICALL_TAIL = "</data></array></value>\n</param>\n</params>\n</methodCall>\n"
CALL_HEAD = ("<value><struct>\n<member>\n<name>methodName</name>\n<value><string>{}"
             "</string></value>\n</member>\n<member>\n<name>params</name>\n"
             "<value><array><data>\n")
CALL_TAIL = "</data></array></value>\n</member>\n</struct></value>\n"
# What xmlrpc.client writes around the values of a request without a name.
PARAM_HEAD, PARAM_TAIL = "<params>\n<param>\n", "</param>\n</params>\n"
# How deep the values of a request nest before xmlrpc.client writes them:
# it finds a value that holds itself.
NESTING = 16
# The most call heads and member names kept, written once each, and the
# most member names whose last text member is kept.
KEPT_FRAGMENTS = 1024
# The longest text kept as the last of its member name: a process keeps no
# large text of a request beyond it.
KEPT_TEXT = 256


def multicall_xml(calls):
    """The body of the system.multicall request of `calls` (`(name, (value,
    ...))`): what `xmlrpc.client.dumps` writes for it, encoded as
    `ServerProxy` encodes it, byte for byte, for a fraction of its work.
    The fixed parts are written once per request name and member name, a
    text member again only when its text is not the last of its name, the
    plainest values (texts, ints, None, structs and arrays of them) here;
    xmlrpc.client writes any other value, and raises what it raises."""
    parts = [MULTICALL_HEAD]
    for name, values in calls:
        parts.append(_fragments.get((CALL_HEAD, name)) or fragment(CALL_HEAD, name))
        for value in values:
            written = len(parts)
            try:
                write_plain(value, parts, 0)
            except UnusualValue:
                del parts[written:]
                parts.append(xmlrpc.client.dumps((value,), allow_none=True)[
                    len(PARAM_HEAD):-len(PARAM_TAIL)])
        parts.append(CALL_TAIL)
    parts.append(MULTICALL_TAIL)
    return "".join(parts).encode("utf-8", "xmlcharrefreplace")


MEMBER_HEAD = "<member>\n<name>{}</name>\n"
_fragments = {}
# By member name, the last text member of that name and its XML: a process's
# requests repeat its host, pid, log file and results.
_last_text_members = {}


def fragment(form, name):
    """`form` with the escaped text `name` in it, kept once made."""
    made = _fragments.get((form, name))
    if made is None:
        made = form.format(escape(name))
        if len(_fragments) < KEPT_FRAGMENTS:
            _fragments[form, name] = made
    return made


def text_member(key, text):
    """The XML of the struct member `key` whose value is `text`, kept as the
    last of its name when the text is short."""
    made = (f"{_fragments.get((MEMBER_HEAD, key)) or fragment(MEMBER_HEAD, key)}"
            f"<value><string>{escape(text)}</string></value>\n</member>\n")
    if len(text) <= KEPT_TEXT and (len(_last_text_members) < KEPT_FRAGMENTS
                                   or key in _last_text_members):
        _last_text_members[key] = (text, made)
    return made


class UnusualValue(Exception):
    """A value that `write_plain` leaves to xmlrpc.client."""


def write_plain(value, parts, depth):
    """Appends the XML of `value` to `parts`, as xmlrpc.client writes it."""
    kind = type(value)
    # A struct first: each call of a batch is one.
    if kind is dict and depth < NESTING:
        parts.append("<value><struct>\n")
        for key, item in value.items():
            if type(key) is not str:
                raise UnusualValue
            if type(item) is str:  # the common member, at once
                last = _last_text_members.get(key)
                parts.append(last[1] if last is not None and last[0] == item
                             else text_member(key, item))
            else:
                parts.append(_fragments.get((MEMBER_HEAD, key)) or fragment(MEMBER_HEAD, key))
                write_plain(item, parts, depth + 1)
                parts.append("</member>\n")
        parts.append("</struct></value>\n")
    elif kind is str:
        parts.append(f"<value><string>{escape(value)}</string></value>\n")
    elif kind is int and xmlrpc.client.MININT <= value <= xmlrpc.client.MAXINT:
        parts.append(f"<value><int>{value}</int></value>\n")
    elif value is None:
        parts.append("<value><nil/></value>")
    elif (kind is list or kind is tuple) and depth < NESTING:
        parts.append("<value><array><data>\n")
        for item in value:
            write_plain(item, parts, depth + 1)
        parts.append("</data></array></value>\n")
    else:
        raise UnusualValue


class OneShotTransport(xmlrpc.client.Transport):
    """Sends each call on a connection of its own as a plain HTTP/1.0
    request and reads the reply until the server closes the connection: the
    form that the report server reads natively, for about half the client's
    work of the standard transport, whose HTTP client parses every reply's
    headers with the email parser. For a server reached directly: no proxy,
    TLS or authentication. Each connect, send and receive waits at most
    `timeout` seconds."""

    timeout = SOCKET_TIMEOUT

    def request(self, host, handler, request_body, verbose=False):
        with self.connection(host) as connection:
            connection.sendall(self.message(host, handler, request_body))
            reply = read_to_end(connection)
        return self.answer(host, handler, reply)

    @staticmethod
    def message(host, handler, request_body):
        """The HTTP request that carries `request_body`."""
        head = (f"POST {handler} HTTP/1.0\r\nHost: {host}\r\nContent-Type: text/xml\r\n"
                f"Content-Length: {len(request_body)}\r\n\r\n").encode("ascii")
        return head + request_body

    def answer(self, host, handler, reply):
        """The values of the HTTP reply `reply`; a fault is raised."""
        status, _, rest = reply.partition(b"\r\n")
        _, _, body = rest.partition(b"\r\n\r\n")
        _, code, reason = (status.decode("latin-1").split(" ", 2) + ["", ""])[:3]
        if code != "200":
            raise xmlrpc.client.ProtocolError(host + handler, int(code) if code.isdigit() else 0,
                                              reason or "no HTTP reply", {})
        return self.decoded(body)

    def connection(self, host):
        """A new connection to `host` ("NAME:PORT")."""
        name, _, port = host.rpartition(":")
        return socket.create_connection((name.strip("[]"), int(port)), timeout=self.timeout)

    def decoded(self, body):
        """The values of the reply `body`; a fault is raised."""
        parser, unmarshaller = self.getparser()
        parser.feed(body)
        parser.close()
        return unmarshaller.close()


def read_to_end(connection):
    """What the connection receives until the server closes it."""
    return b"".join(iter(lambda: connection.recv(65536), b""))


def _naming_the_server(error, request, host, port):
    """The socket error `error` again, of the same type (so that callers
    catch it as before), its text naming the request and the server."""
    text = f"request {request} to the report server at {host}:{port} failed: "
    text += error.strerror or str(error)
    return type(error)(text) if error.errno is None else type(error)(error.errno, text)
