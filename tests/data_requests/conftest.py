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
def send(request, driver, client, proxy):
    """`send(operation, **values)`: a request of the root client ("h", "1"),
    in-process or over the wire to the served driver."""
    target = driver
    if request.param == "wire":
        _, port, _ = driver.start_server()
        request.addfinalizer(driver.terminate_server)
        target = proxy(port)

    def request_of_root(operation, /, **values):
        return getattr(target, operation)(dict(client, **values))

    return request_of_root
