"""The driver served over XML-RPC by its forked child on 127.0.0.1."""
import http.client
import logging
import os
import time
import xmlrpc.client
from pathlib import Path

import pytest

from velmora.kelvo import tavdriver
from velmora.kelvo.exceptions.kelvo_faults import ServerNotStarted
from velmora.kelvo.tavdriver import TavDriver


def test_server_answers_and_lists_exactly_the_requests(served):
    assert served.test_connection() is True
    listed = set(served.system.listMethods())
    assert listed - set(TavDriver._requests) == {"system.listMethods", "system.methodHelp",
                                                  "system.methodSignature", "system.multicall"}
    assert "set_mode" in served.system.methodHelp("set_mode")


def test_every_public_request_is_callable_over_the_wire(served):
    refused = []
    for name in sorted(TavDriver._requests):
        try:
            getattr(served, name)({"clienthost": "nobody", "pid": "0"})
        except xmlrpc.client.Fault as fault:
            if "is not supported" in fault.faultString:
                refused.append(name)
    assert refused == []


@pytest.mark.parametrize("name, args", [
    ("_get_current_context", ("h", "1")), ("_error_msg", ("no_initinfo",)),
    ("run_server", ()), ("start_server", ()), ("terminate_server", ()),
    ("port", ()), ("pid", ()), ("no_such_request", ({},)),
])
def test_private_process_and_unknown_names_are_refused(served, fault_of, name, args):
    fault = fault_of(getattr(served, name), *args)
    assert fault.faultCode == 1 and f'method "{name}" is not supported' in fault.faultString
    assert served.test_connection()


@pytest.mark.parametrize("name, args", [
    ("test_connection", (1,)), ("get_stack_size", ()), ("enable_rerun", ({}, {})),
    ("register_client", ("h", "1", "p")), ("set_mode", ("lenient",)), ("set_mode", ([1, 2],)),
    ("set_max", ({"errors": "many"},)), ("set_mode", ({},)),
])
def test_malformed_calls_get_a_generic_fault_and_the_server_serves_on(served, fault_of, name, args):
    assert fault_of(getattr(served, name), *args).faultCode == 1
    served.register_client("h", "1", "p", "0")
    assert served.get_stack_size({}) == 0


def test_coded_faults_reach_the_client_with_their_code(served, fault_of):
    served.register_client("h", "1", "p", "0")
    fault = fault_of(served.register_client, "h", "2", "h", "9")
    assert fault.faultCode == 106 and fault.faultString.startswith("Client (host: h, pid: 9)")


def raw_call(port, body):
    """Posts a hand-made XML-RPC request body; returns the HTTP status."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.request("POST", "/RPC2", body, {"Content-Type": "text/xml"})
    status = connection.getresponse().status
    connection.close()
    return status


def nested_struct(depth):
    member = "<struct><member><name>n</name><value>%s</value></member></struct>"
    value = "<string>x</string>"
    for _ in range(depth):
        value = member % value
    return value


def test_deeply_nested_and_huge_structs_are_answered(driver, proxy):
    _, port, _ = driver.start_server()
    try:
        server = proxy(port)
        server.set_max({"big": "x" * 5_000_000})
        call = "<methodCall><methodName>set_max</methodName><params><param><value>%s</value>"
        body = call % nested_struct(20000) + "</param></params></methodCall>"
        assert raw_call(port, body) == 200
        assert server.test_connection()
    finally:
        driver.terminate_server()


@pytest.mark.parametrize("line_end", ["\n", "\r\n"], ids=["plain form", "another form"])
def test_a_call_nested_100000_levels_deep_holds_the_server_briefly(driver, proxy, line_end):
    # As the standard marshaller lays it out, with a line end after every
    # closing tag; the standard decoder took minutes over it.
    level = "<value><array><data>%s</data></array></value>" + line_end
    value = "<value><string>x</string></value>"
    call = "<methodCall><methodName>set_max</methodName><params><param>%s</param></params></methodCall>"
    body = call % (level.split("%s")[0] * 100_000 + value + level.split("%s")[1] * 100_000)
    _, port, _ = driver.start_server()
    try:
        started = time.monotonic()
        assert raw_call(port, body) == 200
        assert proxy(port).test_connection()
        assert time.monotonic() - started < 10
    finally:
        driver.terminate_server()


def test_only_the_rpc2_path_is_served(driver, fault_of):
    _, port, _ = driver.start_server()
    try:
        for path in ("/", "/RPC3"):
            with pytest.raises(xmlrpc.client.ProtocolError) as raised:
                xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}{path}").test_connection()
            assert raised.value.errcode == 404
    finally:
        driver.terminate_server()


def test_mode_set_over_the_wire_lives_in_the_server_child(driver, served):
    served.set_mode({"mode": "lenient"})
    assert driver._strictness == TavDriver.Mode.Strict


def test_start_twice_returns_the_same_server_and_restart_gets_a_new_one(driver, caplog):
    first = driver.start_server()
    assert driver.start_server() == first
    assert "Server has already been started with pid" in caplog.text
    assert first[1] != 0 and first[2] == "127.0.0.1" and driver.pid == first[0]
    driver.terminate_server()
    assert not driver._svr_process.is_alive()
    driver.terminate_server()
    second = driver.start_server()
    assert second[0] != first[0]
    driver.terminate_server()


def test_two_drivers_serve_on_different_ports(tmp_path):
    drivers = [TavDriver(str(tmp_path / name), "kelvo.log", port=8000) for name in "ab"]
    ports = [driver.start_server()[1] for driver in drivers]
    assert ports[0] != ports[1] and 8000 not in ports
    for driver in drivers:
        driver.terminate_server()
    assert logging.getLogger("velmora.kelvo").handlers == []


def test_ready_message_names_the_bound_port(driver):
    _, port, _ = driver.start_server()
    driver.terminate_server()
    log = Path(driver._logfile).read_text()
    assert f"Kelvo server (port {port}) ready to receive requests" in log
    assert "velmora.kelvo.toplevel.decorators DEBUG: ############### Entering run_server" in log


def test_terminate_before_start_fails_and_keeps_the_log(driver):
    with pytest.raises(AttributeError):
        driver.terminate_server()
    assert logging.getLogger("velmora.kelvo").handlers


def test_another_address_is_served_with_a_warning(tmp_path, caplog):
    driver = TavDriver(str(tmp_path), "kelvo.log", hostname="0.0.0.0")
    driver.start_server()
    driver.terminate_server()
    assert "reachable from other hosts" in Path(driver._logfile).read_text()


class InstantClock:
    """Stands for the time module: sleeping takes no time."""

    monotonic = staticmethod(lambda: 0.0)

    @staticmethod
    def sleep(seconds):
        pass


def test_start_that_gives_up_leaves_no_child(tmp_path, monkeypatch, caplog):
    driver = TavDriver(str(tmp_path), "kelvo.log", hostname="192.0.2.1")
    monkeypatch.setattr(tavdriver, "time", InstantClock)
    with pytest.raises(ServerNotStarted) as raised:
        driver.start_server()
    assert raised.value.faultCode == 110
    assert not driver._svr_process.is_alive() and driver._svr_process.exitcode is not None
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == [f"Attempt {n} out of 30 to launch Kelvo server" for n in range(6, 30)]
    assert "Kelvo server could not start after 30 attempts." in caplog.text


def test_a_preset_port_is_never_taken_for_the_new_server(tmp_path, monkeypatch):
    driver = TavDriver(str(tmp_path), "kelvo.log", hostname="192.0.2.1", port=8000)
    monkeypatch.setattr(tavdriver, "time", InstantClock)
    pytest.raises(ServerNotStarted, driver.start_server)
    assert os.path.exists(driver._logfile)
