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

from velmora.kelvo.caller import REQUEST_DEFAULTS, Caller, OneShotTransport, login_name
from velmora.kelvo.tavdriver import TavDriver

__all__ = ["REQUEST_DEFAULTS", "OneShotTransport", "TavClient", "login_name"]


class TavClient(Caller):
    """A client of the report server at `servername`:`port`, with one method
    per request."""

    @classmethod
    def create_from_cli(cls, args=None):
        """A client for the server that the command line names with `--port`
        and `--servername`; every other argument is left to the program."""
        parser = argparse.ArgumentParser(add_help=False, allow_abbrev=False)
        parser.add_argument("--port", type=int, required=True, help="port of the report server")
        parser.add_argument("--servername", required=True, help="host name of the report server")
        known, _ = parser.parse_known_args(args)
        return cls(port=known.port, servername=known.servername)


def _help(name):
    """The server's help of the request, made from its row: its signature, its
    summary and every key it checks or reads."""
    return TavDriver._request_help[name]


def _plain_request(name):
    def send(self, *values):
        return self.send_plain(name, *values)

    send.__doc__ = f"Sends the request {name} with the plain values given.\n\n" + _help(name)
    return send


def _struct_request(name):
    def send(self, **values):
        return Caller.send(self, name, **values)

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
