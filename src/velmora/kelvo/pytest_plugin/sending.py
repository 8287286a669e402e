"""The background sender of a process: its requests leave in order from a
thread of their own, so that tests never wait for the server.

The interface: `send` and `send_plain` queue a request, `write` queues a
write into the process's log file between them, `flush` hands what is
queued to the thread, `drain` ends the sending and names the first fault.
"""
import queue
import socket
import threading

from .rendezvous import published_address


def write_through(log, text):
    log.write(text().encode("utf-8", "replace"))
    log.flush()


class Sender:
    """Sends one process's requests to the server in order from a thread of
    its own, and writes the log file between them, so that a section
    measures what was written while it was open. Requests wait in a batch
    until `flush` hands it to the thread: one hand-over per test, not one
    per request. After the first fault it sends nothing more: the contexts
    would no longer be where the requests expect them."""

    def __init__(self, new_client):
        """`new_client()` makes the client, in the sender's thread: it may
        wait for the server."""
        self._new_client = new_client
        self._client = None
        self._queue = queue.SimpleQueue()
        self._batch = []
        self.fault = None
        self._thread = threading.Thread(target=self._run, name="kelvo-sender", daemon=True)
        self._thread.start()

    def send(self, request, **named):
        """Sends the request with the named values as its struct, in turn."""
        self.send_call(request, self._request, request, **named)

    def send_plain(self, request, *values):
        """Sends the request with the plain values, in turn."""
        self.send_call(request, self._plain_request, request, *values)

    def _request(self, request, /, **named):
        self._client.send(request, **named)

    def _plain_request(self, request, /, *values):
        self._client.send_plain(request, *values)

    def send_call(self, what, call, *values, **named):
        """Calls `call` in turn; `what` names it in a fault."""
        self._batch.append((what, call, values, named))

    def write(self, log, text):
        """Appends what `text()` gives to the open binary file `log` in turn."""
        self.send_call("writing the log file", write_through, log, text)

    def flush(self):
        """Hands the batch to the sender's thread."""
        if self._batch:
            self._queue.put(self._batch)
            self._batch = []

    def _run(self):
        self._do("reaching the report server", self._connect, (), {})
        while (batch := self._queue.get()) is not None:
            for item in batch:
                if self.fault is None:
                    self._do(*item)

    def _connect(self):
        self._client = self._new_client()

    def _do(self, what, call, values, named):
        try:
            call(*values, **named)
        except Exception as error:  # any fault of the reporting, never of a test
            self.fault = f"{what}: {error}"

    def drain(self):
        """Sends the batch, waits until every request has been sent and
        ends the thread; the fault, if any."""
        self.flush()
        self._queue.put(None)
        self._thread.join()
        return self.fault


def new_client(address, answers_read=True):
    """A client of the server at (host, port); imported here, so that an
    idle plugin loads no extension module. A client whose answers are not
    read (a sender's) resolves the address once and decodes a reply only
    when it holds a fault: about a quarter of a sender's work, which runs beside
    the tests."""
    from velmora.kelvo.caller import Caller, OneShotTransport

    class SendingTransport(OneShotTransport):
        resolved = None

        def connection(self, host):
            if self.resolved is None:
                name, _, port = host.rpartition(":")
                self.resolved = socket.getaddrinfo(name.strip("[]"), int(port),
                                                   type=socket.SOCK_STREAM)[0]
            family, kind, protocol, _, address = self.resolved
            connection = socket.socket(family, kind, protocol)
            try:
                connection.connect(address)
            except BaseException:
                connection.close()
                raise
            return connection

        def decoded(self, body):
            # Texts inside a reply are escaped: only a fault holds this tag.
            return super().decoded(body) if b"<fault>" in body else (None,)

    host, port = address
    transport = OneShotTransport() if answers_read else SendingTransport()
    return Caller(port=int(port), servername=host, transport=transport)


def new_sender(address_file):
    """A sender whose client reaches the server that the controller
    publishes in `address_file`."""
    return Sender(lambda: new_client(published_address(address_file), answers_read=False))
