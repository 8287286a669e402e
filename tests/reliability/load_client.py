"""One client process of the load test: registers under the runner, opens a
test script of its own and runs testcases in it, each with a section
holding a step, every one closed with a result drawn from a seeded random
generator. It starts when a line arrives on its standard input, sends each
request exactly once (a reset connection or an unanswered request fails
it), and prints as JSON what it sent: per testcase id, the results of the
testcase, its section and its step.

    python load_client.py PORT RUNNER_PID NAME TESTCASES LOG
"""
import json
import random
import sys
import xmlrpc.client

RESULTS = ["passed", "failed", "skipped", "blocked", "errored", "aborted", "passx", "unknown"]


class OneShotTransport(xmlrpc.client.Transport):
    """Sends each request once. The standard transport sends a request again
    on a connection reset, which would hide the reset (and could run a
    request twice)."""

    def request(self, host, handler, request_body, verbose=False):
        return self.single_request(host, handler, request_body, verbose)


def main(port, runner, name, testcases, log):
    server = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}/RPC2", allow_none=True,
                                       transport=OneShotTransport())
    me = {"clienthost": "127.0.0.1", "pid": name}
    rng = random.Random(name)
    sys.stdin.readline()
    server.register_client(me["clienthost"], name, "127.0.0.1", runner)
    server.start_testscript(dict(me, logfilepath=log, taskid=name))
    sent = {}
    for number in range(testcases):
        tcid = f"{name}-tc{number}"
        testcase, section, step = (rng.choice(RESULTS) for _ in range(3))
        server.start_testcase(dict(me, tcid=tcid, logfilepath=log))
        server.start_trialsegment(dict(me, sectionid="section", logfilepath=log))
        server.start_trialstage(dict(me, id="step", index="1", logfilepath=log, name="step",
                                     continue_=True))
        server.stop_trialstage(dict(me, result={"value": step}))
        server.stop_trialsegment(dict(me, result={"value": section, "mode": "override"}))
        server.stop_testcase(dict(me, result={"value": testcase, "mode": "override"}))
        sent[tcid] = [testcase, section, step]
    server.stop_testscript(me)
    json.dump(sent, sys.stdout)


if __name__ == "__main__":
    main(int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
