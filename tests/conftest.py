"""Fixtures shared by every test area: element renderings and snapshots,
and for the server a driver on a temporary logs directory, clients played by
made-up host and pid pairs, an open job, its log view page, and a real server
on 127.0.0.1; a test-management service of the test's own on 127.0.0.1."""
import logging
import os
import pathlib
import shutil
import socket
import subprocess
import sysconfig
import threading
import xml.etree.ElementTree as ET
import xmlrpc.client
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from types import SimpleNamespace

import pytest

from velmora.kelvo.tavdriver import TavDriver

SOURCES = pathlib.Path(__file__).resolve().parents[1] / "src"

# Tests start Python subprocesses, some in another working directory, which
# inherit this environment: a relative PYTHONPATH entry (PYTHONPATH=src) is
# made absolute, so that every child imports the package that this run does.
if os.environ.get("PYTHONPATH"):
    os.environ["PYTHONPATH"] = os.pathsep.join(
        os.path.abspath(entry) if entry else entry
        for entry in os.environ["PYTHONPATH"].split(os.pathsep))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport():
    """A test's captured output goes with its report; pytest-xdist's channel
    carries only valid UTF-8, so a lone surrogate that a test logged is sent
    escaped, as it is shown anyway."""
    report = (yield).get_result()
    report.sections = [(title, text.encode("utf-8", "backslashreplace").decode("utf-8"))
                       for title, text in report.sections]


def takes_seconds(item):
    """Whether a test runs for seconds: marked slow, or running pytest in a
    subprocess (pytester)."""
    return item.get_closest_marker("slow") is not None or "pytester" in item.fixturenames


def pytest_collection_modifyitems(items):
    """The tests that take seconds come first, each group in its own order."""
    items.sort(key=lambda item: not takes_seconds(item))


def pytest_configure(config):
    """pytest-xdist's load scheduling sends each worker one test at a time,
    unless --maxschedchunk says otherwise: with the long tests first, they
    spread over all workers and the short ones fill the gaps. Its default
    sends a block of consecutive tests to each worker at first, which would
    give every long test to the first worker."""
    if getattr(config.option, "maxschedchunk", 0) is None:
        config.option.maxschedchunk = 1


def render(element):
    """The one XML element that `element` appends under a parent."""
    parent = ET.Element("parent")
    assert element.generate_dom(parent) is None
    (rendered,) = parent
    return rendered


@pytest.fixture
def dom():
    """`dom(element)`: the one XML element that `element` appends under a parent."""
    return render


@pytest.fixture
def tags():
    """The tags of the children of an element's XML, in order."""
    return lambda element: [child.tag for child in render(element)]


@pytest.fixture
def own_rendering():
    """`own_rendering(base, tag, value)`: a subclass of `base` whose Python
    generate_dom appends <tag own="value"/> under the parent."""

    def subclass(base, tag, value):
        class OwnRendering(base):
            def generate_dom(self, parent):
                ET.SubElement(parent, tag, {"own": value})

        return OwnRendering

    return subclass


def snapshot(element):
    """What a failed setter must leave as it was: the element's XML and the
    printable forms of its fields (lists and mappings by content)."""
    parent = ET.Element("parent")
    element.generate_dom(parent)
    fields = {name: repr(value) for name, value in vars(element).items()}
    return ET.tostring(parent, encoding="unicode"), fields


@pytest.fixture
def fails_unchanged():
    """Asserts that `element.set_args(**fields)` raises `error` and changes nothing."""

    def check(element, fields, error):
        before = snapshot(element)
        with pytest.raises(error):
            element.set_args(**fields)
        assert snapshot(element) == before

    return check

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


@pytest.fixture
def call(driver, client):
    """`call(request, **values)`: sends a request of the root client in-process."""

    def send(request, **values):
        return getattr(driver, request)(dict(client, **values))

    return send


@pytest.fixture
def job(call, tmp_path):
    """The testsuite "job1" with its batch run and one test script open for
    the root client; the script logs into a file of the temporary directory,
    whose path is returned."""
    log = tmp_path / "script.log"
    log.write_text("script log\n")
    call("start_testsuite", name="job1", submitter="tester", user="tester", archivefile="a.zip")
    call("start_batchrun")
    call("start_testscript", logfilepath=str(log), taskid="task1")
    return str(log)


@pytest.fixture
def log_view_page(tmp_path):
    """`log_view_page(send)`: has `send(request, **values)` write the log view
    page to page.html in the temporary directory; returns the page's path."""

    def write(send):
        page = tmp_path / "page.html"
        send("generate_html_logs", file=str(page))
        return page

    return write


class RecordingHandler(BaseHTTPRequestHandler):
    """Keeps every request it gets and answers with the server's status."""

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.server.received.append((self.command, self.path, self.headers["Content-Type"], body))
        self.send_response(self.server.status)
        self.send_header("Location", "/elsewhere")
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_POST

    def log_message(self, *args):
        pass


@pytest.fixture
def unstarted_service():
    """A test-management service bound on 127.0.0.1 that records what it is
    sent (`server.received`) and answers with `server.status` (200 at first)
    once `serve()` has started its thread. A test that forks a server child
    starts it after the fork: a process that runs threads must not fork."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), RecordingHandler)
    server.received, server.status = [], 200
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    yield SimpleNamespace(server=server, url=f"http://127.0.0.1:{server.server_port}/import",
                          serve=thread.start)
    if thread.is_alive():
        server.shutdown()
        thread.join()
    server.server_close()


@pytest.fixture
def service(unstarted_service):
    """The test-management service, answering."""
    unstarted_service.serve()
    return unstarted_service


@pytest.fixture
def free_port():
    """A port on 127.0.0.1 on which nothing listens."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def silent_port():
    """A port that takes connections and never answers."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        yield listener.getsockname()[1]


@pytest.fixture
def build_cxx(tmp_path):
    """Builds C++ source against the package's own headers, with the headers
    of `replaced` (a path as the source includes it, and its text) in place
    of the package's: returns what the program prints, or with `run` false
    only checks the source (its syntax and its static checks). Skips where
    no C++ compiler or no nanobind is found."""
    compiler = shutil.which(os.environ.get("CXX", "c++"))
    nanobind = pytest.importorskip("nanobind")
    if compiler is None:
        pytest.skip("no C++ compiler")

    def build(source, replaced=(), run=True):
        for name, text in dict(replaced).items():
            (tmp_path / "include" / name).parent.mkdir(parents=True, exist_ok=True)
            (tmp_path / "include" / name).write_text(text, encoding="utf-8")
        (tmp_path / "main.cpp").write_text(source, encoding="utf-8")
        includes = [tmp_path / "include", SOURCES / "cpp", SOURCES / "velmora/kelvo/tavdriver",
                    nanobind.include_dir(), sysconfig.get_paths()["include"]]
        command = [compiler, "-std=c++20", "-fvisibility=hidden",
                   *(f"-I{folder}" for folder in includes), str(tmp_path / "main.cpp")]
        command += ["-o", str(tmp_path / "main")] if run else ["-fsyntax-only"]
        built = subprocess.run(command, capture_output=True, text=True, timeout=300)
        assert built.returncode == 0, built.stderr
        if not run:
            return ""
        return subprocess.run([str(tmp_path / "main")], capture_output=True, text=True,
                              check=True, timeout=60).stdout

    return build
