"""The report server's client: one method per request of the server.

A process that reports to the server makes one `TavClient` with the server's
port and host name (or reads them from its command line with
`create_from_cli`), registers it with `connect`, and then calls the requests
as methods named like them. The named values of a call become the request's
struct, and the client adds its own host name and process id as `clienthost`
and `pid` (texts), by which the server finds the caller's contexts. A
request whose row takes plain values (`TavDriver._request_takes`) is sent
the values given, by position:

    client = TavClient(port=port, servername="127.0.0.1")
    client.connect()
    client.start_testcase(tcid="tc1", logfilepath="/tmp/tc1.log")
    client.set_result(result={"mode": "override", "value": "passed"})
    client.stop_testcase()
    summary = client.generate_resultssummary()

A fault of a request reaches the caller as `xmlrpc.client.Fault`. A server
that cannot be reached (a wrong host or port, a server that has gone) raises
the socket error of the same type as before (`ConnectionRefusedError`,
`socket.gaierror`, ...), its text naming the request, the host and the port,
with the original error as its cause.
"""
import argparse
import getpass
import os
import socket
import xmlrpc.client

from velmora.kelvo.tavdriver import TavDriver

def login_name():
    """The login name of this process, or its user id as text when the
    system knows no name for it."""
    try:
        return getpass.getuser()
    except (KeyError, OSError):
        return str(os.getuid())


# Values the client supplies when the caller leaves them out: a testsuite
# needs the user who runs the job.
REQUEST_DEFAULTS = {"start_testsuite": lambda: {"user": login_name()}}


class TavClient:
    """A client of the report server at `servername`:`port`."""

    def __init__(self, port, servername, transport=None):
        """`transport`: an `xmlrpc.client.Transport` for the requests, for
        example a `OneShotTransport`; the standard one when left out."""
        self._serverport = port
        self._servername = servername
        self._clienthost = socket.gethostname()
        self._pid = str(os.getpid())
        self._server = xmlrpc.client.ServerProxy(f"http://{servername}:{port}/RPC2",
                                                 transport=transport, allow_none=True)

    @classmethod
    def create_from_cli(cls, args=None):
        """A client for the server that the command line names with `--port`
        and `--servername`; every other argument is left to the program."""
        parser = argparse.ArgumentParser(add_help=False, allow_abbrev=False)
        parser.add_argument("--port", type=int, required=True, help="port of the report server")
        parser.add_argument("--servername", required=True, help="host name of the report server")
        known, _ = parser.parse_known_args(args)
        return cls(port=known.port, servername=known.servername)

    def connect(self):
        """Registers this process with the server, under the client of the
        process that started it (the first client to register becomes the
        root of the server's client tree)."""
        self.register_client(self._clienthost, self._pid, self._clienthost, str(os.getppid()))

    def _send(self, name, values):
        supplied = REQUEST_DEFAULTS[name]() if name in REQUEST_DEFAULTS else {}
        struct = {**supplied, **values, "clienthost": self._clienthost, "pid": self._pid}
        return self._call(name, struct)

    def _call(self, name, *values):
        try:
            return getattr(self._server, name)(*values)
        except OSError as error:
            raise _naming_the_server(error, name, self._servername, self._serverport) from error


class OneShotTransport(xmlrpc.client.Transport):
    """Sends each call on a connection of its own as a plain HTTP/1.0
    request and reads the reply until the server closes the connection: the
    form that the report server reads natively, for about half the client's
    work of the standard transport, whose HTTP client parses every reply's
    headers with the email parser. For a server reached directly: no proxy,
    TLS or authentication."""

    def request(self, host, handler, request_body, verbose=False):
        head = (f"POST {handler} HTTP/1.0\r\nHost: {host}\r\nContent-Type: text/xml\r\n"
                f"Content-Length: {len(request_body)}\r\n\r\n").encode("ascii")
        with self.connection(host) as connection:
            connection.sendall(head + request_body)
            reply = b"".join(iter(lambda: connection.recv(65536), b""))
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
        return socket.create_connection((name.strip("[]"), int(port)))

    def decoded(self, body):
        """The values of the reply `body`; a fault is raised."""
        parser, unmarshaller = self.getparser()
        parser.feed(body)
        parser.close()
        return unmarshaller.close()


def _naming_the_server(error, request, host, port):
    """The socket error `error` again, of the same type (so that callers
    catch it as before), its text naming the request and the server."""
    text = f"request {request} to the report server at {host}:{port} failed: "
    text += error.strerror or str(error)
    return type(error)(text) if error.errno is None else type(error)(error.errno, text)


def _help(name):
    """The server's help of the request, made from its row: its signature, its
    summary and every key it checks or reads."""
    return TavDriver._request_help[name]


def _plain_request(name):
    def send(self, *values):
        return self._call(name, *values)

    send.__doc__ = f"Sends the request {name} with the plain values given.\n\n" + _help(name)
    return send


def _struct_request(name):
    def send(self, **values):
        return self._send(name, values)

    send.__doc__ = (f"Sends the request {name}: the named values, with this client's "
                    "clienthost and pid, form its struct. Returns what the request returns."
                    "\n\n" + _help(name))
    return send


def _add_request_methods(cls):
    """Gives the class one method per request of the server, named like it:
    a request whose row takes plain values sends the values as given (as
    `connect` sends register_client's), any other a struct."""
    for name in sorted(TavDriver._requests):
        plain = TavDriver._request_takes[name] == "plain"
        method = (_plain_request if plain else _struct_request)(name)
        method.__name__ = name
        method.__qualname__ = f"{cls.__name__}.{name}"
        setattr(cls, name, method)


_add_request_methods(TavClient)
