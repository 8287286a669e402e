"""Fixtures of the job report tests: one job built through the context
requests, and the report requests asked of it in-process or over the wire.

The job, in the order of its requests (results in brackets; "-" is none):

- script 1, task1, logging into s1.log:
  commonSetup (module pkg.a.mod1) [passed] with the shared part "rig" [passed]
  (comment "shared") holding the step "power" [-] with the nested step
  "relay" [passed];
  commonVerify [errored]; commonModify [passed];
  tc1 (module pkg.b.mod1, /opt/tests/demo_test.tst) [failed] with a
  pre-testcase handler section, the section "sec1" [failed] holding the steps
  "s1" [passed] (diagnostic "step diag"; nested "s1a" [failed], "s1b" [-])
  and "s2" [-], and the subtest "sub1" [passed];
  tc2 (/opt/tests/other.tst) [aborted]; tc3 [blocked]; tc4 [passx]; tc5 [-];
  commonCleanup [skipped]
- script 2, task2, logging into s2.log: tcA (module a.mod1) [passed],
  tcB (module b.mod2) [unknown]
- script 3, task3: nothing

The job execution stays open: it is the root client's current context.
Between requests the script log grows, so that every log-file part has its
own offset and length.
"""
import pytest

RESULTS = {"passed", "failed", "errored", "aborted", "blocked", "skipped", "passx", "unknown"}


def outcome(value):
    return {"result": {"value": value}} if value in RESULTS else {}


class JobBuilder:
    """Sends the requests of the job through `send(request, **values)`."""

    def __init__(self, send, directory):
        self.send = send
        self.directory = directory

    def log(self, name, text=""):
        path = self.directory / name
        path.write_text(text)
        return str(path)

    @staticmethod
    def grow(log, count):
        with open(log, "a") as file:
            file.write("x" * count)

    def steps(self, log, steps):
        """Opens and closes (name, result, nested steps[, diagnostic]) in
        order, nested ones inside."""
        for name, result, nested, *diag in steps:
            runinfo = {"runinfo": {"diag": diag[0]}} if diag else {}
            self.send("start_trialstage", id=name, index="1", logfilepath=log, name=name,
                      continue_=False, **runinfo)
            self.steps(log, nested)
            self.send("stop_trialstage", **outcome(result))

    def common(self, kind, log, result, **values):
        self.send("start_common" + kind, logfilepath=log, **values)
        self.send("stop_common" + kind, **outcome(result))

    def testcase(self, tcid, log, result, **values):
        self.send("start_testcase", tcid=tcid, logfilepath=log, **values)
        self.send("stop_testcase", **outcome(result))

    def build(self):
        send = self.send
        send("start_testsuite", name="job1", submitter="tester", user="tester",
             archivefile="a.zip")
        send("start_batchrun")
        self.first_script(self.log("s1.log", "script log\n"))
        send("start_testscript", logfilepath=self.log("s2.log"), taskid="task2")
        self.testcase("tcA", str(self.directory / "s2.log"), "passed",
                      extra={"module": "a.mod1"})
        self.testcase("tcB", str(self.directory / "s2.log"), "unknown",
                      extra={"module": "b.mod2"})
        send("stop_testscript")
        send("start_testscript", logfilepath=self.log("s3.log"), taskid="task3")
        send("stop_testscript")

    def first_script(self, log):
        send = self.send
        send("start_testscript", logfilepath=log, taskid="task1")
        send("start_commonsetup", logfilepath=log, extra={"module": "pkg.a.mod1"},
             description="  prepare the rig\n")
        self.grow(log, 7)
        send("start_sharedpart", name="rig", comment="shared")
        self.steps(log, [("power", None, [("relay", "passed", [])])])
        self.grow(log, 5)
        send("stop_sharedpart", **outcome("passed"))
        send("stop_commonsetup", **outcome("passed"))
        self.common("verify", log, "errored")
        self.common("modify", log, "passed")
        send("start_testcase", tcid="tc1", logfilepath=log, description="  checks power \n",
             xref={"file": "/opt/tests/demo_test.tst", "line": 3},
             extra={"module": "pkg.b.mod1"})
        self.grow(log, 4)
        send("start_pretestcasehandler", name="prep")
        send("stop_pretestcasehandler")
        send("start_trialsegment", sectionid="sec1", logfilepath=log)
        self.steps(log, [("s1", "passed", [("s1a", "failed", []), ("s1b", None, [])], "step diag"),
                         ("s2", None, [])])
        self.grow(log, 3)
        send("stop_trialsegment", **outcome("failed"))
        send("start_subtest", subtcid="sub1", logfilepath=log)
        send("stop_subtest", **outcome("passed"))
        send("stop_testcase", **outcome("failed"))
        self.testcase("tc2", log, "aborted", xref={"file": "/opt/tests/other.tst", "line": 1})
        for tcid, result in (("tc3", "blocked"), ("tc4", "passx"), ("tc5", None)):
            self.testcase(tcid, log, result)
        self.common("cleanup", log, "skipped")
        send("stop_testscript")


@pytest.fixture
def job_tree(driver, call, tmp_path):
    """Builds the job in-process through the context requests; returns its
    testsuite element."""
    JobBuilder(call, tmp_path).build()
    return driver._kelvo.testsuite


class Asker:
    """`ask(request, **values)`: a request of the root client ("h", "1"), sent
    in-process or over the wire. Over the wire, the first request forks the
    server from the driver as it stands then, so a test can shape the tree
    in-process before it asks."""

    def __init__(self, driver, client, proxy, wire):
        self.driver, self.client, self.proxy, self.wire = driver, client, proxy, wire
        self.remote = None

    def target(self):
        if not self.wire:
            return self.driver
        if self.remote is None:
            self.remote = self.proxy(self.driver.start_server()[1])
        return self.remote

    def __call__(self, request, **values):
        return getattr(self.target(), request)(dict(self.client, **values))

    def error(self, request, *args):
        """The text of the error that the request, sent with `args` as they
        are, fails with: the exception's text, or over the wire the fault's."""
        with pytest.raises(Exception) as raised:
            getattr(self.target(), request)(*args)
        error = raised.value
        return error.faultString if self.wire else f"{type(error).__name__}: {error}"

    def close(self):
        if self.remote is not None:
            self.driver.terminate_server()


@pytest.fixture(params=["in-process", "over the wire"])
def ask(request, driver, client, proxy):
    asker = Asker(driver, client, proxy, request.param != "in-process")
    yield asker
    asker.close()


@pytest.fixture
def context_chain(tmp_path):
    """The requests that open a testsuite, its job execution, a test script
    and a testcase, in this order, each with the kind it opens."""
    log = tmp_path / "chain.log"
    log.write_text("")
    return [
        ("testsuite", "start_testsuite",
         {"name": "job1", "submitter": "tester", "user": "tester", "archivefile": "a.zip"}),
        ("job execution", "start_batchrun", {}),
        ("test script", "start_testscript", {"logfilepath": str(log), "taskid": "task1"}),
        ("testcase", "start_testcase", {"tcid": "tc1", "logfilepath": str(log)}),
    ]
