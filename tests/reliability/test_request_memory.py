"""The server child's memory under requests whose texts never repeat stays
flat, as the standard server's does: a text of a request is kept only while
something holds it. (CPython 3.12 keeps every interned text for good, so
there a server that interned client texts, or handed them to a call as
keyword names, grew with every request.) Each family below reaches its
request's checks with names or texts of its own and keeps nothing, or only
its last text; every start request opens and closes contexts with keys of
its own that the contexts do not know."""
import itertools
import logging

import pytest

from velmora.kelvo.tavdriver import TavDriver
from wire import post

pytestmark = pytest.mark.slow

MEMBERS = 50
SCRIPT = {"clienthost": "h", "pid": "1"}  # the root client, in a test script
CASE = {"clienthost": "h", "pid": "2"}  # its child client, in a testcase
counter = itertools.count()


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS line")


def unique_members(members=MEMBERS):
    """Names and texts of no other request, long enough to show."""
    n = next(counter)
    return {f"member_{n}_{i}_" + "n" * 40: f"text{n}_{i}" for i in range(members)}


def long_text(start):
    """A text of a megabyte of no other request."""
    return f"{start}_{next(counter)}_" + "x" * 1_000_000


def request_of(method, client=CASE, **values):
    return lambda: (method, [dict(client, **unique_members(), **values)])


# Each family: a request whose struct carries names of its own to where the
# request checks it, and that keeps nothing.
FAMILIES = {
    "a checked start": request_of("start_trialsegment", sectionid=7),
    "set_runinfo": request_of("set_runinfo"),
    "set_initinfo": request_of("set_initinfo"),
    "set_attribute": request_of("set_attribute", description=7),
    "set_result": lambda: ("set_result", [dict(CASE, result=unique_members())]),
    "set_summary": request_of("set_summary", SCRIPT),
    "test_connection": lambda: ("test_connection", [unique_members()]),
    # Ten names of 100 kB, a megabyte a request as the long values below:
    # the allocator may hold on to a body or two, while a server that kept
    # the names would grow by 30 MB.
    "an unknown method, long names": lambda: (
        "no_such_request", [{f"{n}_" + "x" * 100_000: n for n in unique_members(10)}]),
    # The testcase keeps only the last value of each.
    "set_result, long values": lambda: (
        "set_result", [dict(CASE, result={"value": long_text("PASSED")})]),
    "set_attribute, long values": lambda: (
        "set_attribute", [dict(CASE, description=long_text("about"))]),
}
COUNTS = {"an unknown method, long names": 30, "set_result, long values": 30,
          "set_attribute, long values": 30}


def serve(tmp_path, monkeypatch):
    """A server with the root client and its child client registered; its
    port and process id. The server keeps no log handler of the test run's
    own (pytest's keep every record)."""
    driver = TavDriver(str(tmp_path / "logs"), "kelvo.log")
    driver.register_client("h", "1", "nohost", "0")
    driver.register_client("h", "2", "h", "1")
    with monkeypatch.context() as patch:
        for logger in (logging.getLogger(), logging.getLogger("velmora.kelvo")):
            patch.setattr(logger, "handlers", [handler for handler in logger.handlers
                                               if type(handler).__module__.startswith("velmora")])
        _, port, _ = driver.start_server()
    return driver, port


def send_all(port, client, calls):
    for method, values in calls:
        assert not post(port, method, [dict(client, **values)]).fault


def grows_by(port, pid, calls_of, count):
    """How much the server grows, in KiB, over `count` rounds of the calls
    that `calls_of()` gives, once as many rounds let its allocations settle."""
    def send(times):
        for _ in range(times):
            for method, params in calls_of():
                post(port, method, params)

    send(count)
    before = resident_kib(pid)
    send(count)
    return resident_kib(pid) - before


@pytest.fixture
def server(tmp_path, monkeypatch):
    """A server whose root client has a test script open, and its child
    client a testcase in it; yields its port and process id."""
    driver, port = serve(tmp_path, monkeypatch)
    send_all(port, SCRIPT, TO_SCRIPT)
    send_all(port, CASE, [("start_testcase", {"tcid": "tc", "logfilepath": "l"})])
    yield port, driver.pid
    driver.terminate_server()


@pytest.mark.parametrize("family", FAMILIES)
def test_the_server_keeps_no_text_of_requests_that_keep_nothing(server, family):
    port, pid = server
    request_of, count = FAMILIES[family], COUNTS.get(family, 1500)
    assert grows_by(port, pid, lambda: [request_of()], count) < 4096


# The contexts that each start request opens in, as the requests that open
# them one after the other for one client.
LOG = {"logfilepath": "l"}
TO_SUITE = [("start_testsuite", {"name": "j", "submitter": "t", "user": "t", "archivefile": "a"})]
TO_BATCH = TO_SUITE + [("start_batchrun", {})]
TO_SCRIPT = TO_BATCH + [("start_testscript", {"logfilepath": "l", "taskid": "t"})]
TO_CASE = TO_SCRIPT + [("start_testcase", {"tcid": "tc", **LOG})]
TO_SECTION = TO_CASE + [("start_trialsegment", {"sectionid": "sec", **LOG})]
TO_COMMON = TO_SCRIPT + [("start_commonsetup", LOG)]

# Every kind of context: its parent chain, the values of its start, and the
# key of its id, which differs from round to round (a kind that opens once
# per job is refused after its first round: the server is lenient).
STARTS = {
    "testsuite": ([], TO_SUITE[0][1], None),
    "batchrun": (TO_SUITE, {}, None),
    "clean": (TO_SUITE, LOG, None),
    "testscript": (TO_BATCH, TO_SCRIPT[-1][1], None),
    "testcase": (TO_SCRIPT, LOG, "tcid"),
    "subtest": (TO_CASE, LOG, "subtcid"),
    "trialsegment": (TO_CASE, LOG, "sectionid"),
    **{kind: (TO_SCRIPT, LOG, None)
       for kind in ("commonsetup", "commonverify", "commonmodify", "commoncleanup")},
    "sharedpart": (TO_COMMON, LOG, "name"),
    "trialstage": (TO_SECTION, {"index": "1", "name": "s", "continue_": True, **LOG}, "id"),
    "tavhandler": (TO_SECTION, {}, "name"),
    **{kind: (TO_SUITE, LOG, "name")
       for kind in ("setuphandler", "prerunhandler", "postrunhandler", "reporthandler")},
    **{kind: (TO_SCRIPT, LOG, "name") for kind in ("pretesthandler", "posttesthandler")},
    **{kind: (TO_CASE, LOG, "name")
       for kind in ("pretestcasehandler", "posttestcasehandler", "trialoutcomehandler")},
}
UNKNOWN_KEYS, KEY_LENGTH, ROUNDS = 25, 10_000, 30


def test_every_start_request_is_in_the_table(tmp_path):
    driver = TavDriver(str(tmp_path / "logs"), "kelvo.log")
    assert {name for name in driver._listMethods() if name.startswith("start_")} == \
        {f"start_{kind}" for kind in STARTS}


@pytest.mark.parametrize("kind", STARTS)
def test_a_start_keeps_no_key_it_does_not_know(tmp_path, monkeypatch, kind):
    """Each round opens and closes a context with long keys of its own that
    the context does not know: they reach the new element (or its checks),
    and the server keeps none of them."""
    chain, values, id_key = STARTS[kind]
    driver, port = serve(tmp_path, monkeypatch)
    send_all(port, SCRIPT, [("set_mode", {"mode": "lenient"})] + chain)

    def open_and_close():
        n = next(counter)
        unknown = {f"unknown_{n}_{i}_" + "k" * KEY_LENGTH: i for i in range(UNKNOWN_KEYS)}
        own_id = {id_key: f"id{n}"} if id_key else {}
        return [(f"start_{kind}", [dict(SCRIPT, **values, **own_id, **unknown)]),
                (f"stop_{kind}", [SCRIPT])]

    try:
        assert grows_by(port, driver.pid, open_and_close, ROUNDS) < 4096
    finally:
        driver.terminate_server()
