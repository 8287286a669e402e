"""Every public request with malformed arguments, generated from a fixed seed,
over the wire, in strict and in lenient mode: every call is answered by a
result or a fault, the server never dies, and a call that fails leaves the
details report exactly as it was: the texts are compared unnormalised, since
a failed call changes no time either. A fault 111 (InvalidOperationError) is
exempt from the last rule: in strict mode it stops the client's contexts by
design, and a repeated id updates the existing element before it fails. When
a world of the fuzzer ends, the report files are still written."""
import datetime
import random
import reprlib
import xmlrpc.client
import xml.etree.ElementTree as ET

import pytest

from velmora.kelvo.tavdriver import TavDriver
from wire import Raw, details, post

pytestmark = pytest.mark.slow

SEED = 14
CASES_PER_MODE = 2500
# A fresh server every so many cases keeps the details report small enough
# to be compared after every call, and starts the clients over.
CASES_PER_SERVER = 500

HOST = "127.0.0.1"
ROOT = {"clienthost": HOST, "pid": "runner"}
INVALID_OPERATION = 111
UNKNOWN_CLIENT = 108

# Requests whose values are positional, not one struct: their arity.
POSITIONAL = {"register_client": 4, "stop_client": 2, "test_connection": 0,
              "generate_resultssummary": 0, "generate_raskel_results": 0,
              "get_raskel_resultrecord": 1, "generate_resultsdetails": 1,
              "generate_resultsdetails_dom": 1}

# The report files that the fuzzed server must still write at the end. The
# test-management file may refuse what a client stored (a counter that holds
# no number, a "custom_attr_c" attribute that is no mapping): it is asked
# for too, and must answer.
REPORT_REQUESTS = ["generate_xml_reports", "generate_xunit"]
XML_REPORTS = ["ResultsDetails.xml", "ResultsSummary.xml", "xunit.xml"]

RESULT = {"value": "passed", "mode": "override"}
LOG = "job.log"  # in the server's working directory, the test's own

# Values that a request accepts, by request; the fuzzer starts from these.
VALID = {
    "start_testsuite": {"name": "job", "submitter": "s", "user": "u", "archivefile": "a.zip"},
    "start_testscript": {"logfilepath": LOG, "taskid": "task"},
    "start_testcase": {"tcid": "tc1", "logfilepath": LOG, "name": "n", "variance": "v",
                       "description": "d"},
    "stop_testcase": {"result": RESULT},
    "start_subtest": {"subtcid": "st1", "logfilepath": LOG},
    "stop_subtest": {"result": RESULT},
    "start_trialsegment": {"sectionid": "sec1", "logfilepath": LOG, "description": "d"},
    "stop_trialsegment": {"result": RESULT},
    "start_sharedpart": {"name": "sp1"},
    "stop_sharedpart": {"result": RESULT},
    "start_trialstage": {"id": "s1", "index": "1", "logfilepath": LOG, "name": "step",
                         "continue_": True},
    "stop_trialstage": {"result": RESULT},
    "start_commonsetup": {"logfilepath": LOG},
    "start_commonverify": {"logfilepath": LOG},
    "start_commoncleanup": {"logfilepath": LOG},
    "start_commonmodify": {"logfilepath": LOG},
    "start_tavhandler": {"name": "th", "condition": "c"},
    "add_testscript_tavhandler": {"name": "th", "criteria": "c", "type": "testcase"},
    "set_result": {"result": RESULT},
    "set_attribute": {"description": "d", "archivefile": "a", "xref": {"name": "x"},
                      "messageEnclosures": []},
    "add_checkpoint": {"name": "cp", "result": "Pass"},
    "abort_testsuite": {"time": "now", "type": "t"},
    "set_orvo": {"path": "/p/", "version": "1", "packages": [["pkg", "1.0"]]},
    "add_orvo_packages": {"packages": [["pkg", "1.0"]]},
    "set_initinfo": [
        {"name": "n", "description": "d", "swversion": "1", "pargs": "p", "specimen": "s",
         "logfile": {"begin": "5", "size": "10"}, "xref": {"file": "/f", "lone": "30"},
         "id": {"variance": "v", "testplan": "t"}},
        {"host": "h", "params": {"cli": "c", "errors": "10", "reason": "r",
                                 "faultwatch": {"alignment": True, "traceback": False}}},
        {"script": {"name": "s.py", "version": "1"}, "pargs": "p"},
        {"image": "img", "testbed": "tb", "release": "r"}],
    "set_ancestor_initinfo": {"generations": 1, "pargs": "p"},
    "set_runinfo": [{"comment": "c"}, {"diag": "d"}, {"error": {"cause": "script"}},
                    {"customEntry": {"name": "n", "value": "v"}},
                    {"abort": {"condition": "c", "abortfile": "f"}},
                    {"pause": {"condition": "c", "pausefile": "f"}}, {"unpause": 1}],
    "add_customentry": {"name": "ce", "value": "v"},
    "abort": {"condition": "c", "abortfile": "f"},
    "pause": {"condition": "c", "pausefile": "f"},
    "set_summary": {"passed": 1, "failed": 2},
    "set_sectiontype": {"unittest": False},
    "set_max": {"errors": 5, "jobs": 2},
    "get_tc_result": {"tcid": "tc1"},
    "get_subtc_result": {"subtcid": "st1"},
    "log_file_contains": {"msg": "Entering"},
    "generate_html_logs": {"file": "page.html"},
    "generate_raskel_report": {"filename": "raskel", "post": False},
    "set_raskel": {"dnsname": "raskel.example", "post": {"status": "s", "cmd": "c"},
                   "bgPost": False, "attributes": [{"name": "a", "value": "b"}]},
    "set_raskelextra": {"custom_attr_c": "c", "Input_A": "abc"},
    "generate_xunit": {"quayhub_url": "https://q.example/job"},
}
for _name in ("setup", "prerun", "postrun", "report", "pretest", "posttest", "pretestcase",
              "posttestcase", "trialoutcome"):
    VALID[f"start_{_name}handler"] = {"name": f"{_name}h", "logfilepath": LOG}

# The contexts that a worker client opens before the fuzzer works on it, by
# the requests that open them. The runner holds the testsuite and, in most
# worlds, the batch run; a worker works below the runner's current context.
UNDER_BATCHRUN = [
    (), ("start_testscript",), ("start_testscript", "start_testcase"),
    ("start_testscript", "start_testcase", "start_subtest"),
    ("start_testscript", "start_testcase", "start_trialsegment"),
    ("start_testscript", "start_testcase", "start_trialsegment", "start_trialstage"),
    ("start_testscript", "start_testcase", "start_trialsegment", "start_tavhandler"),
    ("start_testscript", "start_testcase", "start_pretestcasehandler"),
    ("start_testscript", "start_commonsetup"),
    ("start_testscript", "start_commonsetup", "start_sharedpart"),
]
UNDER_TESTSUITE = [(), ("start_setuphandler",), ("start_prerunhandler",)]
# Share of the worlds whose runner opens the batch run.
WITH_BATCHRUN = 0.75

IDS = ["tc1", "tc2", "st1", "sec1", "s1", "sp1", "th", "setup", "unknown-id", ""]
ODD_TEXTS = ["", " ", "<b>&amp;</b>", "]]>", "\x7f\x85\u2028", "\ufffd", "\U0001f600",
             "\r\n\t", "a" * 300, "Zoë ☃", "%s %d %(x)s {0} {x}", "\\x00", "../..", "-1"]
# Characters that XML 1.0 forbids, as references and as they are: the body
# does not parse.
FORBIDDEN = [Raw(text) for text in ("&#0;", "a&#1;b", "&#x1F;", "&#xFFFE;", "&#xFFFF;",
                                    "&#xD800;", "&#x8;", "a\x01b", "\x0b", "\ufffe")]
UNKNOWN_KEYS = ["restrict", "args_def", "__class__", "__dict__", "tag", "attrs", "children",
                "parent", "_parent", "set_args", "starttime", "stoptime", "result", "initinfo",
                "runinfo", "summary", "logfile", "trialstages", "testcases", "weight", "total",
                "success_rate", "get_parent", "", "x" * 200, "nö", "kwargs", "self"]


def describe(case, request, params, answer):
    """A failed case, short enough to read."""
    shown = reprlib.Repr()
    shown.maxstring = shown.maxother = 120
    return f"case {case}: {request}({shown.repr(params)}) -> {answer.fault} {answer.text[:300]}"


class Fuzzer:
    """Malformed calls of the listed requests, from one random generator."""

    def __init__(self, rng, requests):
        self.rng = rng
        self.requests = requests

    def scalar(self):
        rng = self.rng
        return rng.choice([
            0, 1, -1, 2**31 - 1, 2**31, -2**63, 10**30, True, False, 0.5, -1e308, float("inf"),
            float("nan"), None, "", "text", rng.choice(ODD_TEXTS), rng.choice(IDS),
            b"\x00\xff", datetime.datetime(2024, 1, 2, 3, 4, 5)])

    def composite(self):
        rng = self.rng
        return rng.choice([[], [self.scalar()], {}, {"value": self.scalar()},
                           {self.key(): self.scalar()}, [[1, 2], {"a": None}]])

    def huge(self):
        rng = self.rng
        return rng.choice(["x" * 200_000, list(range(20_000)),
                           {f"k{n}": n for n in range(5_000)}, ["y" * 100] * 2_000])

    def nested(self):
        depth = self.rng.choice([50, 200, 1_000, 5_000])
        value = self.scalar()
        for level in range(depth):
            value = [value] if level % 2 else {"n": value}
        return value

    def valid(self, request):
        """Values that the request accepts, one of its examples."""
        values = VALID.get(request, {})
        return dict(self.rng.choice(values) if isinstance(values, list) else values)

    def key(self):
        """A key that no request reads, or one that names an element's field."""
        return self.rng.choice(UNKNOWN_KEYS)

    def value(self):
        """A value of any kind, mostly small."""
        roll = self.rng.random()
        if roll < 0.04:
            return self.huge()
        if roll < 0.08:
            return self.nested()
        if roll < 0.13:
            return self.rng.choice(FORBIDDEN)
        if roll < 0.45:
            return self.composite()
        return self.scalar()

    def mutate(self, struct):
        """The struct with one to three of its values broken."""
        rng = self.rng
        for _ in range(rng.randint(1, 3)):
            keys = list(struct)
            kind = rng.choice(["missing", "mistyped", "nil", "unknown", "id", "inner"])
            if kind == "missing" and keys:
                del struct[rng.choice(keys)]
            elif kind == "mistyped" and keys:
                struct[rng.choice(keys)] = self.value()
            elif kind == "nil" and keys:  # nil passes every type check
                struct[rng.choice(keys)] = rng.choice([None, [None], {"value": None}])
            elif kind == "id":
                for key in keys:
                    if key in ("tcid", "subtcid", "sectionid", "id", "name"):
                        struct[key] = rng.choice(IDS)
            elif kind == "inner":
                inner = [key for key in keys if isinstance(struct[key], dict)]
                if inner:
                    key = rng.choice(inner)
                    target = struct[key] = dict(struct[key])
                    target[rng.choice(list(target) + ["value", "mode", self.key()])] = self.value()
            else:
                struct[self.key()] = self.value()
        return struct

    def identity(self, world):
        identity = self.pick_identity(world)
        self.as_root = identity == ROOT
        return identity

    def pick_identity(self, world):
        """The worker mostly; else the runner, a terminated or unregistered
        client, or values that name no client at all."""
        rng = self.rng
        roll = rng.random()
        if roll < 0.7:
            return dict(world.worker)
        if roll < 0.72:
            return dict(ROOT)
        if roll < 0.82 and world.terminated:
            return dict(rng.choice(world.terminated))
        if roll < 0.9:
            return {"clienthost": HOST, "pid": rng.choice(["nobody", "0", "-1", ""])}
        return {"clienthost": self.scalar(), "pid": self.scalar()}

    def call(self, world):
        """A request and its params; `as_root` tells whether it names the
        root client."""
        rng = self.rng
        self.as_root = False
        request = rng.choice(self.requests)
        arity = POSITIONAL.get(request, 1)
        roll = rng.random()
        if roll < 0.08:  # wrong arity
            count = rng.choice([n for n in range(6) if n != arity])
            return request, [self.value() for _ in range(count)]
        if request in POSITIONAL:
            identity = self.identity(world)
            params = [identity["clienthost"], identity["pid"], HOST, ROOT["pid"]][:arity]
            if roll < 0.6 and params:
                params[rng.randrange(len(params))] = self.value()
            return request, params
        if roll < 0.16:  # a struct that is no mapping
            return request, [rng.choice([self.scalar(), [], [ROOT], self.huge(), self.nested()])]
        struct = dict(self.identity(world), **self.valid(request))
        if roll < 0.3:  # valid values, as far as the fuzzer knows
            return request, [struct]
        return request, [self.mutate(struct)]


class World:
    """A served driver with its runner client, which holds the testsuite and
    mostly the batch run, and a worker client below it whose contexts the
    fuzzer works on; a worker that the server terminated is replaced."""

    def __init__(self, logs, mode, fuzzer):
        self.logs = logs
        self.driver = TavDriver(str(logs), "kelvo.log")
        _, self.port, _ = self.driver.start_server()
        self.mode, self.rng, self.fuzzer = mode, fuzzer.rng, fuzzer
        self.worker, self.terminated, self.count = None, [], 0
        self.expect("register_client", [HOST, ROOT["pid"], "none", "0"])
        self.expect("set_mode", [{"mode": mode}])
        self.expect("start_testsuite", [dict(ROOT, **VALID["start_testsuite"])])
        self.paths = UNDER_TESTSUITE
        if self.rng.random() < WITH_BATCHRUN:
            self.expect("start_batchrun", [dict(ROOT)])
            self.paths = UNDER_BATCHRUN
        self.new_worker()

    def expect(self, request, params):
        answer = post(self.port, request, params)
        assert not answer.fault, (request, params, answer)

    def alive(self, client):
        return post(self.port, "get_summary", [dict(client)]).fault != UNKNOWN_CLIENT

    def new_worker(self):
        self.count += 1
        self.worker = {"clienthost": HOST, "pid": f"worker{self.count}"}
        self.expect("register_client", [HOST, self.worker["pid"], HOST, ROOT["pid"]])
        for request in self.rng.choice(self.paths):
            values = self.fuzzer.valid(request)
            if request.endswith("handler"):  # one handler of a name per container
                values["name"] = self.worker["pid"]
            self.expect(request, [dict(self.worker, **values)])

    def after(self, request, answer, as_root):
        """Keeps the world in shape after a fuzzed call: the mode as it
        was, a live worker; false when the runner's contexts may have changed
        (a call in its name that did not fail plainly)."""
        if as_root and answer.fault in (0, INVALID_OPERATION):
            return False
        if request == "set_mode":
            self.expect("set_mode", [{"mode": self.mode}])
        if answer.fault == INVALID_OPERATION or request in ("stop_client", "stop_open_contexts"):
            if not self.alive(ROOT):
                return False
            if not self.alive(self.worker):
                self.terminated.append(self.worker)
                self.new_worker()
        return True

    def close(self):
        """Ends the world: the report files are written whatever the fuzzer
        sent, and parse."""
        try:
            self.expect("stop_open_contexts", [{}])
            for request in REPORT_REQUESTS:
                self.expect(request, [dict(ROOT)])
            post(self.port, "generate_raskel_report", [dict(ROOT)])
            for name in XML_REPORTS:
                ET.parse(self.logs / name)
        finally:
            self.driver.terminate_server()


@pytest.fixture(scope="module")
def public_requests(tmp_path_factory):
    """The requests as a real server lists them, without the introspection."""
    driver = TavDriver(str(tmp_path_factory.mktemp("listing")), "kelvo.log")
    _, port, _ = driver.start_server()
    try:
        names = post(port, "system.listMethods", []).value
    finally:
        driver.terminate_server()
    return sorted(name for name in names if not name.startswith("system."))


@pytest.mark.parametrize("mode", ["strict", "lenient"])
def test_malformed_calls_are_answered_and_failures_change_nothing(
        tmp_path, monkeypatch, public_requests, mode):
    # Request-named files (the log view page) land in the test's directory.
    monkeypatch.chdir(tmp_path)
    (tmp_path / LOG).write_text("a log line\n")
    fuzzer = Fuzzer(random.Random(f"{SEED}-{mode}"), public_requests)
    world, compared, called = None, 0, set()
    try:
        for case in range(CASES_PER_MODE):
            if world is None:
                world = World(tmp_path / f"logs{case}", mode, fuzzer)
                before = details(world.port)
            request, params = fuzzer.call(world)
            called.add(request)
            answer = post(world.port, request, params)
            if answer.fault and answer.fault != INVALID_OPERATION:
                assert details(world.port) == before, describe(case, request, params, answer)
                compared += 1
            if world.after(request, answer, fuzzer.as_root) and (case + 1) % CASES_PER_SERVER:
                before = details(world.port)
            else:
                world, done = None, world
                done.close()
    finally:
        if world:
            world.close()
    assert called == set(public_requests) and compared > CASES_PER_MODE // 3


def test_a_fault_that_names_a_base64_value_reaches_the_client_readable(served, fault_of):
    # The fault text holds the value's bytes read as Latin-1: control
    # characters that XML 1.0 forbids, replaced in the reply.
    served.register_client(HOST, ROOT["pid"], "none", "0")
    fault = fault_of(served.stop_client, xmlrpc.client.Binary(b"\x00\x07x"), "9")
    assert fault.faultCode == UNKNOWN_CLIENT
    assert fault.faultString.startswith("Client (host: \ufffd\ufffdx, pid: 9)")
    assert served.test_connection()


SUITE = [("start_testsuite", VALID["start_testsuite"])]
TESTCASE = SUITE + [("start_batchrun", {}), ("start_testscript", VALID["start_testscript"]),
                    ("start_testcase", VALID["start_testcase"])]


@pytest.mark.parametrize("opening, request_name, values, report, written", [
    (SUITE, "start_setuphandler", {"name": [None, {"k": 1}]}, "ResultsDetails.xml",
     "<name/>\n      <name>{'k': 1}</name>"),
    (SUITE, "start_postrunhandler", {"name": "p", "logfilepath": 5}, "ResultsDetails.xml",
     '">5</logfile>'),
    (TESTCASE, "add_customentry", {"name": None, "value": "v"}, "ResultsDetails.xml",
     '<customEntry name="None">v</customEntry>'),
    (TESTCASE, "set_runinfo", {"abort": {"condition": [None, "c"], "abortfile": "f"}},
     "ResultsDetails.xml", "<condition/>\n              <condition>c</condition>"),
    (TESTCASE, "set_result", {"result": {"value": None}}, "raskel.results", 'result = "NONE"'),
], ids=["list of a handler's name", "handler log file that is no text", "nil entry name",
        "list of an abort condition", "nil result value"])
def test_a_value_that_a_request_accepts_never_stops_a_report_file(
        driver, call, tmp_path, monkeypatch, opening, request_name, values, report, written):
    monkeypatch.chdir(tmp_path)
    (tmp_path / LOG).write_text("a log line\n")
    for request, opening_values in opening:
        call(request, **opening_values)
    assert call(request_name, **values) is None
    for request in REPORT_REQUESTS + ["generate_raskel_report"]:
        getattr(driver, request)(dict(ROOT))
    assert written in (tmp_path / "logs" / report).read_text()
