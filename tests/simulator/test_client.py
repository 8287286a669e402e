"""TavClient against a real server: construction, reading the server from a
command line, registration in the client tree, requests as methods with the
caller's identity added, and faults reaching the caller."""
import contextlib
import os
import socket
import subprocess
import sys
import threading
import xmlrpc.client

import pytest

from simruns import arguments_of, with_package_path
from velmora.kelvo.client import OneShotTransport, TavClient, login_name
from velmora.kelvo.tavdriver import TavDriver

HOST = socket.gethostname()
PID = str(os.getpid())
SERVER_OPTIONS = ["--port", "4321", "--servername", "127.0.0.1"]


@pytest.fixture
def server(tmp_path):
    """A real server on 127.0.0.1 with its logs in a temporary directory:
    its port, host name and the path of its log."""
    driver = TavDriver(str(tmp_path / "logs"), "kelvo.log")
    _, port, host = driver.start_server()
    yield port, host, tmp_path / "logs" / "kelvo.log"
    driver.terminate_server()


# The transports that a client may send its requests through: each request
# test runs through both, with the same answers and faults.
TRANSPORTS = {"standard": lambda: None, "one-shot": OneShotTransport}


@pytest.fixture(params=TRANSPORTS.values(), ids=TRANSPORTS.keys())
def transport(request):
    return request.param


@pytest.fixture
def client(server, transport):
    port, host, _ = server
    client = TavClient(port=port, servername=host, transport=transport())
    client.connect()
    return client


def sent(server, name):
    """The arguments of each `name` request that the server received."""
    return arguments_of(server[2].read_text(), name)


def test_construction_keeps_the_server():
    client = TavClient(port=4321, servername="127.0.0.1")
    assert (client._serverport, client._servername) == (4321, "127.0.0.1")


COMMAND_LINES = {
    "server only": SERVER_OPTIONS,
    "probe": ["--tcid", "testcase2", *SERVER_OPTIONS, "&"],
    "child, short option": ["-t", "subtest2", *SERVER_OPTIONS, "&"],
    "segment, short option": ["-sid", "section1", *SERVER_OPTIONS, "&"],
    "options after the server": [*SERVER_OPTIONS, "--sectionid", "section2", "&"],
}


@pytest.mark.parametrize("args", COMMAND_LINES.values(), ids=COMMAND_LINES.keys())
def test_create_from_cli_reads_the_server_and_ignores_the_rest(args):
    client = TavClient.create_from_cli(args)
    assert (client._serverport, client._servername) == (4321, "127.0.0.1")


def test_create_from_cli_reads_the_process_command_line(monkeypatch):
    monkeypatch.setattr(sys, "argv", ["samplePlanRun.py", *SERVER_OPTIONS, "&"])
    assert TavClient.create_from_cli()._serverport == 4321


def test_create_from_cli_without_the_server_fails_with_usage(capsys):
    with pytest.raises(SystemExit) as exited:
        TavClient.create_from_cli(["--tcid", "testcase2"])
    assert exited.value.code == 2
    assert "--port" in capsys.readouterr().err


def test_connect_registers_with_own_and_parent_identity(server, client):
    assert sent(server, "register_client") == [(HOST, PID, HOST, str(os.getppid()))]


def test_process_started_by_a_client_registers_under_it(server, client):
    port, host, _ = server
    child = subprocess.run(
        [sys.executable, "-c",
         "from velmora.kelvo.client import TavClient; TavClient.create_from_cli().connect()",
         "--tcid", "testcase2", "--port", str(port), "--servername", host, "&"],
        env=with_package_path(os.environ), capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    (_, (childhost, childpid, parenthost, parentpid)) = sent(server, "register_client")
    assert (childhost, parenthost, parentpid) == (HOST, HOST, PID)
    assert childpid != PID


def test_calling_by_name_loads_no_server_module():
    """What a process that sends requests by name imports (the pytest
    plugin's workers): the standard library, not the server."""
    loaded = subprocess.run(
        [sys.executable, "-c", "import sys, velmora.kelvo.caller; "
                               "print(sorted(name for name in sys.modules if 'kelvo.' in name))"],
        env=with_package_path(os.environ), capture_output=True, text=True, check=True).stdout
    assert loaded.strip() == "['velmora.kelvo.caller']"


def test_request_sends_named_values_with_clienthost_and_pid_as_text(server, client):
    assert client.set_max(errors=3, packages=[("Linkward", "1.1")]) is None
    assert sent(server, "set_max") == [
        ({"errors": 3, "packages": [["Linkward", "1.1"]], "clienthost": HOST, "pid": PID},)]


def test_request_returns_what_the_server_returns(client):
    assert client.get_stack_size() == 0
    assert client.test_connection() is True


@pytest.mark.parametrize("given, user", [({}, login_name()), ({"user": "qa"}, "qa")],
                         ids=["supplied", "caller's"])
def test_start_testsuite_carries_a_user(server, client, given, user):
    # Whether the testsuite opens is the driver's business; what was sent
    # is checked here.
    with contextlib.suppress(xmlrpc.client.Fault):
        client.start_testsuite(name="job1", submitter="rigkeeper", **given)
    ((struct,),) = sent(server, "start_testsuite")
    assert struct["user"] == user
    assert (struct["name"], struct["pid"]) == ("job1", PID)


def test_fault_of_a_request_reaches_the_caller(client):
    with pytest.raises(xmlrpc.client.Fault, match="MissingArgError.*mode"):
        client.set_mode()


def test_a_batch_answers_each_call_in_order_with_its_result_or_its_fault(server, client):
    answers = client.send_batch([
        ("register_client", (HOST, "77", HOST, "9")),
        ("start_testsuite", (client.struct("start_testsuite", {
            "name": "job1", "submitter": "rigkeeper", "archivefile": ""}),)),
        ("no_such_request", ()),
        ("get_stack_size", ({},)),
    ])
    assert isinstance(answers[0], xmlrpc.client.Fault) and answers[0].faultCode == 106
    assert (answers[1], answers[3]) == (None, 1)
    assert (answers[2].faultCode, answers[2].faultString) == (
        1, '<class \'RuntimeError\'>:method "no_such_request" is not supported')
    ((struct,),) = sent(server, "start_testsuite")
    assert (struct["user"], struct["pid"]) == (login_name(), PID)


def test_a_one_shot_call_to_a_server_that_never_answers_ends_at_its_timeout(silent_port):
    transport = OneShotTransport()
    transport.timeout = 0.2
    client = TavClient(port=silent_port, servername="127.0.0.1", transport=transport)
    ended = []

    def call():
        with pytest.raises(TimeoutError, match=f"at 127.0.0.1:{silent_port} failed"):
            client.send_batch([("test_connection", ())])
        ended.append(True)

    caller = threading.Thread(target=call, daemon=True)
    caller.start()
    caller.join(30)
    assert ended == [True]


def test_every_request_is_a_method_named_like_it():
    methods = {name: getattr(TavClient, name, None) for name in TavDriver._requests}
    misnamed = [name for name, method in methods.items()
                if method is None or method.__qualname__ != f"TavClient.{name}"
                or name not in method.__doc__]
    assert misnamed == []


def closed_port():
    """A port on 127.0.0.1 where nothing listens."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def unknown_host(monkeypatch):
    """A host name that does not resolve, refused without asking any
    resolver."""
    def refuse(host, *args, **kwargs):
        raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")

    monkeypatch.setattr(socket, "getaddrinfo", refuse)
    return "no-such-host.invalid"


UNREACHABLE = {
    "wrong port": (lambda monkeypatch: "127.0.0.1", ConnectionRefusedError),
    "unknown host": (unknown_host, socket.gaierror),
}


@pytest.mark.parametrize("host_of, error", UNREACHABLE.values(), ids=UNREACHABLE.keys())
@pytest.mark.parametrize("request_of", [lambda client: client.connect(),
                                        lambda client: client.get_stack_size()],
                         ids=["plain request", "struct request"])
def test_unreachable_server_is_named_in_the_error(monkeypatch, transport, host_of, error,
                                                  request_of):
    host, port = host_of(monkeypatch), closed_port()
    with pytest.raises(error) as raised:
        request_of(TavClient(port=port, servername=host, transport=transport()))
    assert f"the report server at {host}:{port} failed" in str(raised.value)
    cause = raised.value.__cause__
    assert type(cause) is error and cause.errno == raised.value.errno


@pytest.mark.parametrize("transport", TRANSPORTS.values(), ids=TRANSPORTS.keys())
def test_an_http_error_is_a_protocol_error(server, transport):
    port, host, _ = server
    with pytest.raises(xmlrpc.client.ProtocolError) as raised:
        (transport() or xmlrpc.client.Transport()).request(f"{host}:{port}", "/nowhere", b"<x/>")
    assert (raised.value.url, raised.value.errcode) == (f"{host}:{port}/nowhere", 404)


# Every request whose row takes plain values, sent through the client with
# its values, and what the server answers: the local owner's requests answer
# objects that XML-RPC cannot carry, or need one.
PLAIN_CALLS = {
    "register_client": ((HOST, "77", HOST, PID), lambda answer: answer is None),
    "stop_client": ((HOST, PID), lambda answer: answer is None),
    "test_connection": ((), lambda answer: answer is True),
    "generate_resultssummary": ((), lambda answer: answer.startswith("<?xml")),
    "generate_resultsdetails": ((PID,), lambda answer: answer.startswith("<?xml")),
    "generate_resultsdetails_dom": ((PID,), "cannot marshal"),
    "generate_raskel_results": ((), "cannot marshal"),
    "get_raskel_resultrecord": (("tc1",), "a result record is made of a testcase or a subtest"),
}


def test_the_plain_requests_are_the_rows_that_take_plain_values():
    takes = TavDriver._request_takes
    assert {name for name in TavDriver._requests if takes[name] == "plain"} == set(PLAIN_CALLS)


@pytest.mark.parametrize("name", PLAIN_CALLS)
def test_a_plain_request_sends_its_values_as_given(client, name):
    client.start_testsuite(name="job1", submitter="rigkeeper", archivefile="a.zip")
    values, expected = PLAIN_CALLS[name]
    if callable(expected):
        assert expected(getattr(client, name)(*values))
    else:
        with pytest.raises(xmlrpc.client.Fault, match=expected):
            getattr(client, name)(*values)
