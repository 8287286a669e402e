"""The background sender of a process: its requests leave in order from a
thread of their own, in batches, so that tests never wait for the server.

The interface: `send` and `send_plain` queue a request, `write` queues a
write into the process's log file between them, `flush` hands what is
queued to the thread, `drain` ends the sending, waiting only while it makes
progress, and names the first fault.

The clients of a process (the sender's, and the controller's own) outlive
the run's own server: when a request finds it dead, they go on with the
server that the controller started again, which resumed the job from its
journal, and send again only what that server does not hold.
"""
import collections
import os
import queue
import socket
import xmlrpc.client
from operator import itemgetter
from typing import NamedTuple

# The client's wire half imports only the standard library; imported here, in
# the main thread before any test runs: an import in a sender's thread reads
# files, which a test may close under it.
from velmora.kelvo.caller import Caller, OneShotTransport, read_to_end

from . import rendezvous
from .kept import Event, SimpleQueue, Thread, monotonic
from .rendezvous import closed_under_us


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
# The most requests that one batch carries: a batch is run by the server in
# one go, while other processes' requests wait.
BATCH_LIMIT = 256
# Seconds that the sender lets requests pile up after a batch, unless a
# drain waits: a batch's connection and its hand-overs between threads cost
# the test process far more than a request in it.
PILE_UP = 0.05


def append_to(path, data):
    """Appends the bytes `data` to the file `path`; what is left when a test
    closes the descriptor under it goes through a new one."""
    while data:
        descriptor = os.open(path, LOG_FLAGS, 0o644)
        try:
            while data:
                data = data[os.write(descriptor, data):]
            os.close(descriptor)
        except OSError as error:
            if not closed_under_us(error):
                os.close(descriptor)
                raise


def write_through(path, text):
    append_to(path, text().encode("utf-8", "replace"))


# A request in turn is a plain tuple, one made per request (a named tuple
# costs several times as much): (its name, its struct's named values or
# None, its plain values or None, what it is about (a test) or None).


class Call(NamedTuple):
    """Another call in turn (a write into the log file); `what` and `about`
    name it in a fault."""
    what: str
    about: object
    function: object
    values: tuple


def naming(what, about):
    """What a fault names: a request or call, and the test that it is about."""
    return what if about is None else f"{what} of {about}"


class Sender:
    """Sends one process's requests to the server in order from a thread of
    its own, and writes the log file between them, so that a section
    measures what was written while it was open. Requests wait until
    `flush` hands them to the thread: one hand-over per test, not one per
    request. The thread takes everything handed over by then and sends the
    requests between two writes as one batch, over one connection, then lets
    more pile up for PILE_UP seconds unless a drain waits. After the first
    fault it sends nothing more (the server has run the rest of that fault's
    batch): the contexts would no longer be where the requests expect them."""

    def __init__(self, new_client, after_turn=None):
        """`new_client()` makes the client, in the sender's thread: it may
        wait for the server. `after_turn(caught_up)`, if given, is called in
        that thread after each turn's requests have been sent, `caught_up`
        telling whether nothing more was handed over by then (or a drain
        waits)."""
        self._new_client = new_client
        self._after_turn = after_turn
        self._client = None
        self._queue = SimpleQueue()
        self._pending = []
        self.fault = None
        # What the requests queued from now on are about (a test), for a fault.
        self.about = None
        # Batches and writes done so far: what a drain watches.
        self._done = 0
        self._draining = Event()
        self._thread = Thread(target=self._run, name="kelvo-sender", daemon=True)
        self._thread.start()

    def send(self, request, **named):
        """Sends the request with the named values as its struct, in turn."""
        self._pending.append((request, named, None, self.about))

    def send_plain(self, request, *values):
        """Sends the request with the plain values, in turn."""
        self._pending.append((request, None, values, self.about))

    def write(self, path, text):
        """Appends what `text()` gives to the file `path` in turn."""
        self._pending.append(Call("writing the log file", self.about, write_through,
                                  (path, text)))

    def flush(self):
        """Hands what is queued to the sender's thread."""
        if self._pending:
            self._queue.put(self._pending)
            self._pending = []

    def wake(self):
        """Has the sender's thread take a turn, for its `after_turn`, even
        with nothing to send."""
        self._queue.put([])

    def _run(self):
        self._do(Call("reaching the report server", None, self._connect, ()))
        while (work := self._taken()) is not None:
            self._send_in_turn(work)
            if self._after_turn is not None:
                self._after_turn(self._queue.empty() or self._draining.is_set())
            if sum(map(len, work)) < BATCH_LIMIT:  # all was taken: let more pile up
                self._draining.wait(PILE_UP)

    def _taken(self):
        """The hand-overs made by now, at least one, waited for; None once
        `drain` ended the sending and all is sent."""
        first = self._queue.get()
        if first is None:
            return None
        work, count = [first], len(first)
        while count < BATCH_LIMIT:
            try:
                more = self._queue.get_nowait()
            except queue.Empty:
                break
            if more is None:
                self._queue.put(None)  # the end, for the next turn
                break
            work.append(more)
            count += len(more)
        return work

    def _send_in_turn(self, work):
        """The requests of the hand-overs `work` in batches, and their other
        calls between them. A batch ends between hand-overs rather than
        in one, unless one alone passes BATCH_LIMIT: a process that dies
        while its batches leave has the server hear the requests of one
        hand-over (a test) whole or not at all."""
        requests = []
        for handover in work:
            if len(requests) + len(handover) > BATCH_LIMIT:
                self._send_batch(requests)
                requests = []
            for item in handover:
                if not isinstance(item, Call):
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
            self.fault = f"{naming(call.what, call.about)}: {error}"
        self._done += 1

    def _send_batch(self, requests):
        """Sends the requests as batches of at most BATCH_LIMIT; the first
        fault is named by its request, as if that had been sent alone."""
        for first in range(0, len(requests), BATCH_LIMIT):
            batch = requests[first:first + BATCH_LIMIT]
            name, _, _, about = batch[0]
            self._do(Call(name, about, self._answered, (batch,)))

    def _answered(self, batch):
        client = self._client
        calls = [(name, values if named is None else (client.struct(name, named),))
                 for name, named, values, _ in batch]
        for (name, _, _, about), answer in zip(batch, client.send_batch(calls)):
            if isinstance(answer, xmlrpc.client.Fault):
                self.fault = f"{naming(name, about)}: {answer}"
                return

    def drain(self):
        """Sends what is queued, waits until every request has been sent and
        ends the thread; the fault, if any. It waits as long as requests
        leave, but no longer than ANSWER_TIMEOUT for the next one (a
        stalled server), and longer only for the server's start."""
        self.flush()
        self._queue.put(None)
        self._draining.set()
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


class PluginTransport(OneShotTransport):
    """A one-shot transport that resolves the address once, and outlasts a
    test that closes every descriptor of the process while a request is on
    its way (`os.closerange`): a request whose connection is closed before
    all of it left never reached the server whole and is sent again on a
    new one; after that, the server runs it and its answer is lost: the
    request answers None."""

    resolved = None

    def request(self, host, handler, request_body, verbose=False):
        connection = self.sent(host, self.message(host, handler, request_body))
        try:
            reply = read_to_end(connection)
        except OSError as error:
            if not closed_under_us(error):
                let_go(connection)
                raise
            connection.detach()
            return (None,)
        let_go(connection)
        return self.answer(host, handler, reply)

    def sent(self, host, message):
        """A connection that carried all of `message`, sent again while a
        test closes the connection first, for `timeout` seconds."""
        deadline = monotonic() + self.timeout
        while True:
            try:
                connection = self.connection(host)
            except OSError as error:
                if not closed_under_us(error) or monotonic() > deadline:
                    raise
                continue
            try:
                connection.sendall(message)
                return connection
            except OSError as error:
                if not closed_under_us(error) or monotonic() > deadline:
                    let_go(connection)
                    raise
                connection.detach()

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
            let_go(connection)
            raise
        return connection


class SendingTransport(PluginTransport):
    """The transport of a sender, whose answers are not read: it decodes a
    reply only when it holds a fault; a batch then answers None to each of
    its calls."""

    def decoded(self, body):
        # Texts inside a reply are escaped: only a fault, or a batch's fault
        # struct, holds these tags.
        faulty = b"<fault>" in body or b"<name>faultCode</name>" in body
        return super().decoded(body) if faulty else (None,)


def new_client(address, answers_read=True, timeout=None, pid=None):
    """A client of the server at (host, port) whose requests wait `timeout`
    seconds (ANSWER_TIMEOUT when left out) for their answers; a sender's
    client (`answers_read` false) reads only faults. `pid`: the process id
    text that names the client, when not this process's own."""
    transport = PluginTransport() if answers_read else SendingTransport()
    transport.timeout = ANSWER_TIMEOUT if timeout is None else timeout
    host, port = address
    return Caller(port=int(port), servername=host, transport=transport, pid=pid)


def let_go(connection):
    """Closes the connection, unless a test closed its descriptor already."""
    try:
        connection.close()
    except OSError as error:
        if not closed_under_us(error):
            raise


def server_gone(error):
    """Whether a request's error says that the server has gone: its
    connection refused, reset, or closed without a reply."""
    return isinstance(error, ConnectionError) or (
        isinstance(error, xmlrpc.client.ProtocolError) and error.errcode == 0)


class ServerReach:
    """How one process reaches the run's server, across the restarts of the
    run's own server: `find()` gives the first (address, generation) (it
    may wait for the server's start), `newer(generation)` one of a later
    generation (it waits for the restart; None: a server that is never
    started again, a harness's). It also counts the requests that the
    process has sent, by name, which a resumed server's count is compared
    with."""

    def __init__(self, find, newer=None):
        self._find = find
        self._newer = newer
        self.known = None
        self.sent = collections.Counter()

    def current(self):
        if self.known is None:
            self.known = self._find()
        return self.known

    def newer_than(self, generation):
        """A server of a later generation, or None when none will come."""
        if self._newer is None:
            return None
        if self.known is None or self.known[1] <= generation:
            self.known = self._newer(generation)
        return self.known


def names_of(calls):
    """The request names of `calls` ((name, values) each), counted without a
    step of Python per call."""
    return map(itemgetter(0), calls)


def plain_calls(caller, calls):
    return [caller.send_plain(name, *values) for name, values in calls]


class ResumingCaller:
    """A client of the run's server that outlives its death: a call that
    finds the server gone goes on to the server that the reach gives next,
    which asks what it holds. Its journal holds every request that changes
    the job which the dead server ran; of the calls that were on their way,
    those it holds answer None, the others are sent again. The process's
    clients never send at the same time, so that the count of what the
    process sent is exact."""

    def __init__(self, reach, answers_read=True, timeout=None, at=None, pid=None):
        """`at`: the (address, generation) to use, when not the reach's;
        `pid`: the process id text that names the client, when not the
        process's own (a second client of the process, with a reach of its
        own, which counts its requests)."""
        self._reach = reach
        self._answers_read, self._timeout, self._pid = answers_read, timeout, pid
        self._at(at or reach.current())
        self._behind = False

    def _at(self, known):
        (self._address, self._generation) = known
        self._caller = new_client(self._address, self._answers_read, self._timeout, self._pid)

    def connect(self, parent_pid=None):
        """Registers the client: see `Caller.connect`."""
        self._run([("register_client", ())],
                  lambda caller, calls: [caller.connect(parent_pid)])

    def struct(self, name, values):
        return self._caller.struct(name, values)

    def send(self, name, /, **values):
        return self._run([(name, (self.struct(name, values),))], plain_calls)[0]

    def send_batch(self, calls):
        return self._run(calls, lambda caller, left: caller.send_batch(left))

    def _run(self, calls, send):
        """What `send(caller, calls)` answers, sent again after the server's
        death as far as the next server does not hold them."""
        answers = []
        while True:
            try:
                if self._behind:
                    held = self._held_of(calls)
                    self._reach.sent.update(names_of(calls[:held]))
                    answers += [None] * held
                    calls, self._behind = calls[held:], False
                if calls:
                    answers += send(self._caller, calls)
                self._reach.sent.update(names_of(calls))
                return answers
            except xmlrpc.client.Fault:
                self._reach.sent.update(names_of(calls))  # it ran
                raise
            except Exception as error:
                newer = self._reach.newer_than(self._generation) if server_gone(error) else None
                if newer is None:
                    raise
                self._at(newer)
                self._behind = True

    def _held_of(self, calls):
        """How many of the first `calls` the server holds: those up to the
        last that changes the job of the ones it holds beyond what the
        process sent before them."""
        said = new_client(self._address, pid=self._pid).send("get_held_requests")
        counted = set(said["requests"])
        before = sum(self._reach.sent[name] for name in counted)
        changing = [at for at, (name, _) in enumerate(calls) if name in counted]
        ahead = said["held"] - before
        if not 0 <= ahead <= len(changing):
            raise RuntimeError(f"the resumed report server holds {said['held']} requests of "
                               f"this process that change the job, not {before} to "
                               f"{before + len(changing)}")
        return changing[ahead - 1] + 1 if ahead else 0


def new_sender(reach, after_turn=None):
    """A sender whose client reaches the server through `reach`."""
    return Sender(lambda: ResumingCaller(reach, answers_read=False), after_turn)


def worker_reach(given):
    """The reach of an xdist worker from its worker input: the address when
    the job was open at the worker's start, else the one that the file
    publishes; and the newer ones that it publishes when the run's own
    server is started again."""
    def find():
        if given.get("address"):
            return tuple(given["address"]), given["generation"]
        return rendezvous.published_address(given["address_file"])

    def newer(generation):
        return rendezvous.published_address(given["address_file"], newer_than=generation)

    return ServerReach(find, newer if given["resumable"] else None)
