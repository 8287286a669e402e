"""Real client processes, nested as a job nests them, over the wire."""
import json
import signal
import subprocess
import sys

import pytest

pytestmark = pytest.mark.slow

# A client process: registers under its parent, then runs its plan: requests
# with their values, "spawn" (child plans run at once, each in its own
# process, and waited for) or "hang" (reports and waits to be killed).
CLIENT = """
import json, os, subprocess, sys, xmlrpc.client
port, parent, plan = int(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])
server = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}/RPC2", allow_none=True)
me = {"clienthost": "127.0.0.1", "pid": str(os.getpid())}
server.register_client(me["clienthost"], me["pid"], "127.0.0.1", parent)
for request, values in plan:
    if request == "spawn":
        children = [subprocess.Popen([sys.executable, __file__, str(port), me["pid"],
                                      json.dumps(child)]) for child in values]
        if any(child.wait() for child in children):
            sys.exit("a child client failed")
    elif request == "hang":
        print("ready", flush=True)
        sys.stdin.read()
    else:
        getattr(server, request)(dict(me, **values))
"""


@pytest.fixture
def runner(driver, served, tmp_path):
    """The root client (the runner) with a testsuite, batch run and test
    script open; returns (send, start_client)."""
    program = tmp_path / "client.py"
    program.write_text(CLIENT)
    log = str(tmp_path / "job.log")
    port = str(driver.port)
    root = {"clienthost": "127.0.0.1", "pid": "runner"}
    send = lambda request, **values: getattr(served, request)(dict(root, **values))
    served.register_client("127.0.0.1", "runner", "none", "0")
    send("start_testsuite", name="job1", submitter="s", user="u", archivefile="a")
    send("start_batchrun")
    send("start_testscript", logfilepath=log)

    def start_client(plan, **options):
        return subprocess.Popen([sys.executable, str(program), port, "runner", json.dumps(plan)],
                                **options)

    return send, start_client, log


def opened(request, log, **values):
    return [request, dict(values, logfilepath=log)]


def test_nested_clients_open_and_close_their_contexts(served, runner):
    send, start_client, log = runner
    passed = {"result": {"value": "passed"}}
    section = lambda name: [opened("start_trialsegment", log, sectionid=name),
                            ["stop_trialsegment", passed]]
    third = [opened("start_subtest", log, subtcid="st1"), ["set_result", passed],
             ["spawn", [section("s1"), section("s2")]], ["stop_subtest", {}]]
    second = [opened("start_testcase", log, tcid="tc2"), ["spawn", [third]],
              ["stop_testcase", passed]]
    first = [opened("start_testcase", log, tcid="tc1"), ["stop_testcase", passed],
             ["spawn", [second]]]
    assert start_client(first).wait(timeout=120) == 0
    assert served.get_stack_size({}) == 3
    send("stop_testscript")
    send("stop_batchrun")
    send("stop_testsuite")
    assert served.get_stack_size({}) == 0


def test_recovery_after_a_client_process_is_killed_mid_context(served, runner):
    send, start_client, log = runner
    plan = [opened("start_testcase", log, tcid="tc1"),
            opened("start_trialsegment", log, sectionid="setup"), ["hang", {}]]
    with start_client(plan, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as client:
        assert client.stdout.readline() == "ready\n"
        client.send_signal(signal.SIGKILL)
    assert served.get_stack_size({}) == 5
    send("stop_open_contexts")
    assert served.get_stack_size({}) == 3
