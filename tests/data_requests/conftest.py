"""Fixtures of the data requests and queries: a script log file, and the
requests of the root client sent in-process or over the wire."""
import pytest


@pytest.fixture
def log(tmp_path):
    """A script log file."""
    path = tmp_path / "script.log"
    path.write_text("script log\n")
    return str(path)


@pytest.fixture(params=["in-process", "wire"])
def target(request, driver, client, proxy):
    """The driver in-process, or a proxy to it served over the wire (the root
    client ("h", "1") registered before it was forked)."""
    if request.param == "in-process":
        return driver
    _, port, _ = driver.start_server()
    request.addfinalizer(driver.terminate_server)
    return proxy(port)


@pytest.fixture
def send(target, client):
    """`send(operation, **values)`: a request of the root client to `target`."""

    def request_of_root(operation, /, **values):
        return getattr(target, operation)(dict(client, **values))

    return request_of_root
