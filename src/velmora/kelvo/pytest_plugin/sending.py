"""The background sender of a process: its requests leave in order from a
thread of their own, so that tests never wait for the server.

The interface: `send` and `send_plain` queue a request, `write` queues a
write into the process's log file between them, `flush` hands what is
queued to the thread, `drain` ends the sending, waiting only while it makes
progress, and names the first fault.
"""
import os
import queue
import socket
import threading
import time

from . import rendezvous

# Kept at import: a test may replace what these modules offer.
Thread = threading.Thread
SimpleQueue = queue.SimpleQueue
monotonic = time.monotonic

# Seconds that a request waits for its answer, and a drain for the next
# request to leave; a harness's server must answer the first request
# within REACH_TIMEOUT.
ANSWER_TIMEOUT = 60
REACH_TIMEOUT = 5
# How often a drain looks at the sender's progress.
DRAIN_POLL = 0.05
# How a log file is opened for each write: never through a symbolic link,
# and never held open, so that a test that closes every file descriptor
# closes none of the plugin's.
LOG_FLAGS = os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC


def append_to(path, data):
    """Appends the bytes `data` to the file `path`."""
    descriptor = os.open(path, LOG_FLAGS, 0o644)
    try:
        while data:
            data = data[os.write(descriptor, data):]
    finally:
        os.close(descriptor)


def write_through(path, text):
    append_to(path, text().encode("utf-8", "replace"))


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
        self._queue = SimpleQueue()
        self._batch = []
        self.fault = None
        # What the requests queued from now on are about (a test), for a fault.
        self.about = None
        # Requests done so far: what a drain watches.
        self._done = 0
        self._thread = Thread(target=self._run, name="kelvo-sender", daemon=True)
        self._thread.start()

    def send(self, request, **named):
        """Sends the request with the named values as its struct, in turn."""
        self.send_call(self._naming(request), self._request, request, **named)

    def send_plain(self, request, *values):
        """Sends the request with the plain values, in turn."""
        self.send_call(self._naming(request), self._plain_request, request, *values)

    def _naming(self, request):
        return request if self.about is None else f"{request} of {self.about}"

    def _request(self, request, /, **named):
        self._client.send(request, **named)

    def _plain_request(self, request, /, *values):
        self._client.send_plain(request, *values)

    def send_call(self, what, call, *values, **named):
        """Calls `call` in turn; `what` names it in a fault."""
        self._batch.append((what, call, values, named))

    def write(self, path, text):
        """Appends what `text()` gives to the file `path` in turn."""
        self.send_call(self._naming("writing the log file"), write_through, path, text)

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
        self._done += 1

    def drain(self):
        """Sends the batch, waits until every request has been sent and
        ends the thread; the fault, if any. It waits as long as requests
        leave, but no longer than ANSWER_TIMEOUT for the next one (a
        stalled server), and longer only for the server's start."""
        self.flush()
        self._queue.put(None)
        done, since = self._done, monotonic()
        while self._thread.is_alive():
            self._thread.join(DRAIN_POLL)
            if self._done != done:
                done, since = self._done, monotonic()
            elif monotonic() - since > self._patience():
                return self.fault or (f"the report server answered nothing for "
                                      f"{self._patience()} s")
        return self.fault

    def _patience(self):
        """Seconds without a request done before a drain gives up."""
        return ANSWER_TIMEOUT + (rendezvous.START_TIMEOUT if self._client is None else 0)


def new_client(address, answers_read=True, timeout=None):
    """A client of the server at (host, port) whose requests wait `timeout`
    seconds (ANSWER_TIMEOUT when left out) for their answers; imported
    here, so that an idle plugin loads no extension module. A client whose
    answers are not read (a sender's) resolves the address once and
    decodes a reply only when it holds a fault: about a quarter of a
    sender's work, which runs beside the tests."""
    from velmora.kelvo.caller import Caller, OneShotTransport

    class TimedTransport(OneShotTransport):
        def connection(self, host):
            name, _, port = host.rpartition(":")
            return socket.create_connection((name.strip("[]"), int(port)), timeout=self.timeout)

    class SendingTransport(TimedTransport):
        resolved = None

        def connection(self, host):
            if self.resolved is None:
                name, _, port = host.rpartition(":")
                self.resolved = socket.getaddrinfo(name.strip("[]"), int(port),
                                                   type=socket.SOCK_STREAM)[0]
            family, kind, protocol, _, address = self.resolved
            connection = socket.socket(family, kind, protocol)
            try:
                connection.settimeout(self.timeout)
                connection.connect(address)
            except BaseException:
                connection.close()
                raise
            return connection

        def decoded(self, body):
            # Texts inside a reply are escaped: only a fault holds this tag.
            return super().decoded(body) if b"<fault>" in body else (None,)

    host, port = address
    transport = TimedTransport() if answers_read else SendingTransport()
    transport.timeout = ANSWER_TIMEOUT if timeout is None else timeout
    return Caller(port=int(port), servername=host, transport=transport)


def new_sender(find_address):
    """A sender whose client reaches the server at the address that
    `find_address()` gives (it may wait for the server's start)."""
    return Sender(lambda: new_client(find_address(), answers_read=False))
