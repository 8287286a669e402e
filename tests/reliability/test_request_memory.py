"""The server child's memory under requests whose texts never repeat stays
flat, as the standard server's does: a text of a request is kept only while
something holds it. (CPython 3.12 keeps every interned text for good, so
there a server that interned client texts grew with every request.)"""
import itertools

import pytest

from velmora.kelvo.tavdriver import TavDriver
from wire import post

pytestmark = pytest.mark.slow

MEMBERS = 50
counter = itertools.count()


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS line")


def unique_struct():
    """A request to a known request name that fails on its arguments, after
    its struct was read: names and texts of no other request."""
    n = next(counter)
    return "test_connection", [{f"name{n}_{i}": f"text{n}_{i}" for i in range(MEMBERS)}]


def long_names():
    """A request to an unknown request name with long names of its own."""
    n = next(counter)
    return "no_such_request", [{f"{n}_{i}_" + "x" * 100_000: i for i in range(MEMBERS)}]


@pytest.mark.parametrize("request_of, count, growth_kib", [
    (unique_struct, 3000, 4096),   # interned for good: about 30 MB
    (long_names, 30, 8192),        # interned for good: about 150 MB
], ids=["unique names and texts", "long unique names"])
def test_the_server_keeps_no_text_of_requests_that_keep_nothing(tmp_path, request_of, count,
                                                                growth_kib):
    driver = TavDriver(str(tmp_path / "logs"), "kelvo.log")
    _, port, _ = driver.start_server()
    try:
        def send(times):
            for _ in range(times):
                assert post(port, *request_of()).fault == 1

        send(count)  # the server's own allocations settle
        before = resident_kib(driver.pid)
        send(count)
        assert resident_kib(driver.pid) - before < growth_kib
    finally:
        driver.terminate_server()
