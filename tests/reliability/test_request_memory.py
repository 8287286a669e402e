"""The server child's memory under requests whose texts never repeat stays
flat, as the standard server's does: a text of a request is kept only while
something holds it. (CPython 3.12 keeps every interned text for good, so
there a server that interned client texts, or handed them to a call as
keyword names, grew with every request.) Each family below reaches its
request's checks with names of its own and keeps nothing."""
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


def unique_members():
    """Names and texts of no other request, long enough to show."""
    n = next(counter)
    return {f"member_{n}_{i}_" + "n" * 40: f"text{n}_{i}" for i in range(MEMBERS)}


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
    "an unknown method, long names": lambda: (
        "no_such_request", [{f"{n}_" + "x" * 100_000: n for n in unique_members()}]),
}
COUNTS = {"an unknown method, long names": 30}


@pytest.fixture
def server(tmp_path, monkeypatch):
    """A server whose root client has a test script open, and its child
    client a testcase in it; yields its port and process id. The server
    keeps no log handler of the test run's own (pytest's keep every record)."""
    driver = TavDriver(str(tmp_path / "logs"), "kelvo.log")
    driver.register_client("h", "1", "nohost", "0")
    driver.register_client("h", "2", "h", "1")
    with monkeypatch.context() as patch:
        for logger in (logging.getLogger(), logging.getLogger("velmora.kelvo")):
            patch.setattr(logger, "handlers", [handler for handler in logger.handlers
                                               if type(handler).__module__.startswith("velmora")])
        _, port, _ = driver.start_server()
    for client, method, values in [
            (SCRIPT, "start_testsuite",
             {"name": "j", "submitter": "t", "user": "t", "archivefile": "a"}),
            (SCRIPT, "start_batchrun", {}),
            (SCRIPT, "start_testscript", {"logfilepath": "l", "taskid": "t"}),
            (CASE, "start_testcase", {"tcid": "tc", "logfilepath": "l"})]:
        assert not post(port, method, [dict(client, **values)]).fault
    yield port, driver.pid
    driver.terminate_server()


@pytest.mark.parametrize("family", FAMILIES)
def test_the_server_keeps_no_text_of_requests_that_keep_nothing(server, family):
    port, pid = server
    request_of, count = FAMILIES[family], COUNTS.get(family, 1500)

    def send(times):
        for _ in range(times):
            post(port, *request_of())

    send(count)  # the server's own allocations settle
    before = resident_kib(pid)
    send(count)
    assert resident_kib(pid) - before < 4096
