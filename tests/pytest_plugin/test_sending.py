"""The plugin's background sender and its test ids, in this process: what
leaves in which batch, how a fault ends the sending, and the numbered ids of
tests and subtests that come again."""
import functools
import threading
import xmlrpc.client

import pytest

from velmora.kelvo import caller
from velmora.kelvo.caller import multicall_xml
from velmora.kelvo.pytest_plugin import sending
from velmora.kelvo.pytest_plugin.outcomes import sendable
from velmora.kelvo.pytest_plugin.script import UniqueIds
from velmora.kelvo.pytest_plugin.sending import (BATCH_LIMIT, ResumingCaller, Sender,
                                                 ServerReach, new_client)


class FakeClient:
    """Records each batch it is sent; answers None to each call, or the
    fault that `faults` holds for its request's name."""

    def __init__(self, faults=()):
        self.batches = []
        self.faults = dict(faults)

    def struct(self, name, values):
        return {**values, "pid": "1"}

    def send_batch(self, calls):
        self.batches.append(calls)
        return [self.faults.get(name) for name, _ in calls]


def held_sender(client):
    """A sender whose thread waits until `release.set()`, so that what is
    flushed before piles up; (sender, release)."""
    release = threading.Event()

    def new_client():
        release.wait(30)
        return client

    return Sender(new_client), release


def test_what_piles_up_leaves_in_one_batch_per_stretch_between_writes(tmp_path):
    client = FakeClient()
    sender, release = held_sender(client)
    written = []
    sender.send("start_testcase", tcid="t1")
    sender.flush()
    sender.send_plain("register_client", "h", "2", "h", "1")
    sender.write(tmp_path / "log", lambda: written.append(len(client.batches)) or "")
    sender.send("stop_testcase")
    sender.flush()
    release.set()
    assert sender.drain() is None
    assert client.batches == [
        [("start_testcase", ({"tcid": "t1", "pid": "1"},)),
         ("register_client", ("h", "2", "h", "1"))],
        [("stop_testcase", ({"pid": "1"},))]]
    assert written == [1]


# The sizes of the hand-overs (one per test), and of the batches they leave in.
HANDOVERS = {
    "single requests": ([1] * (BATCH_LIMIT + 3), [BATCH_LIMIT, 3]),
    "a hand-over past the limit goes whole into the next batch": (
        [1] + [2] * (BATCH_LIMIT // 2), [BATCH_LIMIT - 1, 2]),
    "one hand-over alone past the limit": ([BATCH_LIMIT + 5], [BATCH_LIMIT, 5]),
}


@pytest.mark.parametrize("handovers, batches", HANDOVERS.values(), ids=HANDOVERS.keys())
def test_a_batch_holds_at_most_its_limit_whole_hand_overs_and_the_order_stays(
        handovers, batches):
    client = FakeClient()
    sender, release = held_sender(client)
    numbers = iter(range(sum(handovers)))
    for size in handovers:
        for _ in range(size):
            sender.send_plain("test_connection", next(numbers))
        sender.flush()
    release.set()
    assert sender.drain() is None
    assert [len(batch) for batch in client.batches] == batches
    assert [values for batch in client.batches for _, (values,) in batch] == list(
        range(sum(handovers)))


FAULTS = {
    "answered": (lambda: FakeClient({"stop_testcase": xmlrpc.client.Fault(1, "no testcase")}),
                 "stop_testcase: <Fault 1: 'no testcase'>"),
    "unreachable": (lambda: Unreachable(), "start_testcase: refused"),
}


class Unreachable(FakeClient):
    def send_batch(self, calls):
        self.batches.append(calls)
        raise ConnectionRefusedError("refused")


@pytest.mark.parametrize("make_client, fault", FAULTS.values(), ids=FAULTS.keys())
def test_the_first_fault_is_named_by_its_request_and_nothing_is_sent_after_it(
        tmp_path, make_client, fault):
    client = make_client()
    sender, release = held_sender(client)
    written = []
    sender.send("start_testcase", tcid="t1")
    sender.send("stop_testcase")
    sender.write(tmp_path / "log", lambda: written.append(True) or "")
    sender.send("start_testcase", tcid="t2")
    sender.flush()
    release.set()
    assert sender.drain() == fault
    assert len(client.batches) == 1 and written == []


# Names as they come, and the ids given out for them.
ID_SEQUENCES = {
    "distinct": (["a", "b"], ["a", "b"]),
    "again": (["a", "a", "a"], ["a", "a #2", "a #3"]),
    "a number taken by another name": (["a", "a #2", "a", "a"], ["a", "a #2", "a #3", "a #4"]),
    "a numbered name again": (["a", "a", "a #2"], ["a", "a #2", "a #2 #2"]),
}


@pytest.mark.parametrize("names, ids", ID_SEQUENCES.values(), ids=ID_SEQUENCES.keys())
def test_a_name_that_comes_again_gets_the_smallest_free_number(names, ids):
    given = UniqueIds()
    assert [given.of(name) for name in names] == ids


class CountingSet(set):
    def __init__(self):
        super().__init__()
        self.asked = 0

    def __contains__(self, name):
        self.asked += 1
        return super().__contains__(name)


def test_a_name_costs_the_same_however_often_it_came():
    given = UniqueIds()
    given.taken = CountingSet()
    for _ in range(1000):
        given.of("subtest")
    assert given.taken.asked <= 2 * 1000


# The characters that XML 1.0 carries, as junitxml counts them, and the code
# points at the edges of their ranges.
CARRIED = ((0x9, 0xA), (0xD, 0xD), (0x20, 0x7E), (0x80, 0xD7FF), (0xE000, 0xFFFD),
           (0x10000, 0x10FFFF))
EDGES = sorted({point for low, high in CARRIED for edge in (low, high)
                for point in (edge - 1, edge, edge + 1) if 0 <= point <= 0x10FFFF} | {0})


def test_a_name_keeps_what_xml_carries_and_replaces_the_rest_by_its_code():
    carried = [any(low <= point <= high for low, high in CARRIED) for point in EDGES]
    assert [sendable(f"a{chr(point)}b") for point in EDGES] == [
        f"a{chr(point) if kept else f'#x{point:02X}'}b" for point, kept in zip(EDGES, carried)]


@pytest.mark.parametrize("calls, answers", [
    ([("test_connection", ()), ("get_stack_size", ({},))], [None, None]),
    ([("test_connection", ()), ("no_such_request", ()), ("get_stack_size", ({},))],
     [True, '<class \'RuntimeError\'>:method "no_such_request" is not supported', 0]),
], ids=["no-fault", "a-fault"])
def test_a_senders_client_reads_a_batchs_reply_only_for_its_fault(driver, calls, answers):
    _, port, _ = driver.start_server()
    try:
        got = new_client(("127.0.0.1", port), answers_read=False).send_batch(calls)
    finally:
        driver.terminate_server()
    assert [getattr(answer, "faultString", answer) for answer in got] == answers


class Member(str):
    """A text of its own kind, which xmlrpc.client refuses."""


def holding_itself():
    values = {"name": "loop"}
    values["inner"] = [values]
    return values


# Values that a batch may carry, as xmlrpc.client writes them or refuses.
BATCH_VALUES = {
    "markup": ("a<b>&c]]>d", "'quoted' \"twice\""),
    "control characters": ("NUL\x00 ESC\x1b BEL\x07 \r\n\t",),
    "surrogates and emoji": ("lone \ud800 pair \U0001f600 \ufffe",),
    "ints at and past the limits": (2**31 - 1, -2**31),
    "a huge int": (2**31,),
    "a huge negative int": (-2**31 - 1,),
    "None, bools and floats": (None, True, False, 0.1, -0.0, float("inf")),
    "bytes and odd kinds": (b"\x00\xff", bytearray(b"ab"), Member("kind")),
    "nested structs and arrays": ({"result": {"mode": "override", "value": "passed",
                                              "deep": [[[{"k<&>": ()}]]]}, "": [None, 1]},),
    "a struct with a key not a text": ({"fine": "x", 1: "one"},),
    "deeper than the plain writer goes": (functools.reduce(lambda inner, _: [inner], range(40),
                                                           "bottom"),),
    "a value that holds itself": (holding_itself(),),
    "a member's text that changes and comes again": ({"value": "a"}, {"value": "b<"},
                                                     {"value": "a"}),
    "a member's text of its own kind after the same text": ({"value": "a"},
                                                            {"value": Member("a")}),
    "a long member's text that comes again": ({"value": "x" * 300}, {"value": "x" * 300}),
}


def dumped(calls):
    """What ServerProxy sends for the batch `calls`."""
    batch = [{"methodName": name, "params": list(values)} for name, values in calls]
    return xmlrpc.client.dumps((batch,), "system.multicall", allow_none=True).encode(
        "utf-8", "xmlcharrefreplace")


def outcome_of(write, calls):
    try:
        return write(calls)
    except Exception as error:
        return type(error), str(error)


@pytest.mark.parametrize("values", BATCH_VALUES.values(), ids=BATCH_VALUES.keys())
def test_a_batchs_xml_is_what_xmlrpc_client_writes(values):
    calls = [("start_testcase", ({"tcid": "t<1>", "value": values[0], "pid": "7"},)),
             ("odd&name", values), ("stop_testcase", ({"result": list(values)},))]
    assert outcome_of(multicall_xml, calls) == outcome_of(dumped, calls)


def test_a_batch_keeps_no_long_text_after_it_is_written():
    multicall_xml([("start_testcase", ({"description": "x" * 100_000},))])
    assert all(len(text) <= caller.KEPT_TEXT for text, _ in caller._last_text_members.values())


# --- A server that dies with a batch part-way run ----------------------------

CHANGING = {"register_client", "start_testcase", "set_result", "stop_testcase"}


class Journal:
    """What the servers of a run hold: the calls that change the job, in the
    order that they ran, by their values. The first server dies once it has
    run `lives` calls, before its reply leaves; the next one lives."""

    def __init__(self, lives):
        self.held = []
        self.lives = lives

    def client(self, address, answers_read=True, timeout=None, pid=None):
        return DyingClient(self, address)


class DyingClient:
    def __init__(self, journal, server):
        self.journal, self.server = journal, server

    def struct(self, name, values):
        return values

    def send(self, name):
        assert name == "get_held_requests"
        return {"held": len(self.journal.held), "requests": sorted(CHANGING)}

    def send_batch(self, calls):
        for name, values in calls:
            self.dies_if_done()
            self.journal.lives -= self.server == 0
            if name in CHANGING:
                self.journal.held.append(values)
        self.dies_if_done()
        return [None] * len(calls)

    def dies_if_done(self):
        if self.server == 0 and self.journal.lives == 0:
            raise ConnectionResetError("reset")


FIRST = [("register_client", ("r",)), ("start_testcase", ("a",)), ("get_results", ("x",)),
         ("stop_testcase", ("b",))]
SECOND = [("start_testcase", ("c",)), ("get_results", ("y",)), ("set_result", ("d",)),
          ("get_results", ("z",)), ("stop_testcase", ("e",)), ("get_results", ("w",))]


@pytest.mark.parametrize("ran", range(len(SECOND) + 1), ids=lambda ran: f"{ran}-ran")
def test_a_batch_that_the_server_ran_in_part_is_held_once(monkeypatch, ran):
    journal = Journal(len(FIRST) + ran)
    monkeypatch.setattr(sending, "new_client", journal.client)
    # Each server is its own generation.
    caller = ResumingCaller(ServerReach(lambda: (0, 0), lambda generation: (generation + 1,) * 2))
    assert caller.send_batch(FIRST) == [None] * len(FIRST)
    assert caller.send_batch(SECOND) == [None] * len(SECOND)
    assert journal.held == [values for name, values in FIRST + SECOND if name in CHANGING]
