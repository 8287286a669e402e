"""Fixtures of the server tests: a driver on a temporary logs directory, clients
played by made-up host and pid pairs, and a real server on 127.0.0.1."""
import logging
import xmlrpc.client

import pytest

from velmora.kelvo.tavdriver import TavDriver


@pytest.fixture(autouse=True)
def detach_package_handlers():
    """Every driver attaches a log handler to the package logger; none
    outlives its test."""
    yield
    logger = logging.getLogger("velmora.kelvo")
    for handler in list(logger.handlers):
        handler.close()
        logger.removeHandler(handler)


@pytest.fixture
def driver(tmp_path):
    """A driver in this process, on a temporary logs directory."""
    return TavDriver(str(tmp_path / "logs"), "kelvo.log")


@pytest.fixture
def client(driver):
    """Registers the root client ("h", "1") and returns its struct."""
    driver.register_client("h", "1", "nohost", "0")
    return {"clienthost": "h", "pid": "1"}


def proxy_to(port, path="/RPC2"):
    return xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}{path}", allow_none=True)


@pytest.fixture
def proxy():
    """A client proxy for the server on 127.0.0.1 at that port."""
    return proxy_to


@pytest.fixture
def served(driver):
    """The driver served by its forked child; yields a proxy to it."""
    _, port, _ = driver.start_server()
    yield proxy_to(port)
    driver.terminate_server()


@pytest.fixture
def fault_of():
    """The fault that a remote call raises."""

    def fault(call, *args):
        with pytest.raises(xmlrpc.client.Fault) as raised:
            call(*args)
        return raised.value

    return fault
