"""The background sender of a process: its requests leave in order from a
thread of their own, in batches, so that tests never wait for the server.

The interface: `send` and `send_plain` queue a request, `write` queues a
write into the process's log file between them, `flush` hands what is
queued to the thread, `drain` ends the sending and names the first fault.
"""
import queue
import threading
import xmlrpc.client
from typing import NamedTuple

from .rendezvous import published_address

# The most requests that one batch carries: a batch is run by the server in
# one go, while other processes' requests wait.
BATCH_LIMIT = 256


def write_through(log, text):
    log.write(text().encode("utf-8", "replace"))
    log.flush()


class Request(NamedTuple):
    """A request in turn: its struct's named values, or its plain values."""
    name: str
    named: dict
    values: tuple


class Call(NamedTuple):
    """Another call in turn (a write into the log file); `what` names it in
    a fault."""
    what: str
    function: object
    values: tuple


class Sender:
    """Sends one process's requests to the server in order from a thread of
    its own, and writes the log file between them, so that a section
    measures what was written while it was open. Requests wait until
    `flush` hands them to the thread: one hand-over per test, not one per
    request. The thread takes everything handed over by then and sends the
    requests between two writes as one batch, over one connection. After the
    first fault it sends nothing more: the contexts would no longer be where
    the requests expect them."""

    def __init__(self, new_client):
        """`new_client()` makes the client, in the sender's thread: it may
        wait for the server."""
        self._new_client = new_client
        self._client = None
        self._queue = queue.SimpleQueue()
        self._pending = []
        self.fault = None
        self._thread = threading.Thread(target=self._run, name="kelvo-sender", daemon=True)
        self._thread.start()

    def send(self, request, **named):
        """Sends the request with the named values as its struct, in turn."""
        self._pending.append(Request(request, named, None))

    def send_plain(self, request, *values):
        """Sends the request with the plain values, in turn."""
        self._pending.append(Request(request, None, values))

    def write(self, log, text):
        """Appends what `text()` gives to the open binary file `log` in turn."""
        self._pending.append(Call("writing the log file", write_through, (log, text)))

    def flush(self):
        """Hands what is queued to the sender's thread."""
        if self._pending:
            self._queue.put(self._pending)
            self._pending = []

    def _run(self):
        self._do(Call("reaching the report server", self._connect, ()))
        while (work := self._taken()) is not None:
            self._send_in_turn(work)

    def _taken(self):
        """Everything handed over by now, at least one hand-over, waited
        for; None once `drain` ended the sending and all is sent."""
        work = self._queue.get()
        while work is not None and len(work) < BATCH_LIMIT:
            try:
                more = self._queue.get_nowait()
            except queue.Empty:
                break
            if more is None:
                self._queue.put(None)  # the end, for the next turn
                break
            work = work + more
        return work

    def _send_in_turn(self, work):
        """The requests of `work` in batches, and its other calls between them."""
        requests = []
        for item in work:
            if isinstance(item, Request):
                requests.append(item)
                continue
            self._send_batch(requests)
            requests = []
            self._do(item)
        self._send_batch(requests)

    def _connect(self):
        self._client = self._new_client()

    def _do(self, call):
        if self.fault is not None:
            return
        try:
            call.function(*call.values)
        except Exception as error:  # any fault of the reporting, never of a test
            self.fault = f"{call.what}: {error}"

    def _send_batch(self, requests):
        """Sends the requests as batches of at most BATCH_LIMIT; the first
        fault is named by its request, as if that had been sent alone."""
        for first in range(0, len(requests), BATCH_LIMIT):
            if self.fault is not None:
                return
            batch = requests[first:first + BATCH_LIMIT]
            self._do(Call(batch[0].name, self._answered, (batch,)))

    def _answered(self, batch):
        client = self._client
        calls = [(request.name, request.values if request.named is None
                  else (client.struct(request.name, request.named),)) for request in batch]
        for request, answer in zip(batch, client.send_batch(calls)):
            if isinstance(answer, xmlrpc.client.Fault):
                self.fault = f"{request.name}: {answer}"
                return

    def drain(self):
        """Sends what is queued, waits until every request has been sent and
        ends the thread; the fault, if any."""
        self.flush()
        self._queue.put(None)
        self._thread.join()
        return self.fault


def new_client(address):
    """A client of the server at (host, port); imported here, so that an
    idle plugin loads no extension module."""
    from velmora.kelvo.caller import Caller, OneShotTransport

    host, port = address
    return Caller(port=int(port), servername=host, transport=OneShotTransport())


def new_sender(address_file):
    """A sender whose client reaches the server that the controller
    publishes in `address_file`."""
    return Sender(lambda: new_client(published_address(address_file)))
