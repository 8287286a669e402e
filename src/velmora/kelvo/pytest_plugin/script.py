"""One test script per process that runs tests: a testcase per test, whose
reports are gathered until its last one (its teardown, or a crash report)
and then sent with its section. An attempt that a rerun plugin runs again
goes on in the same testcase, whose result is the final attempt's."""
import os

from .guard import Owned, guarded
from .outcomes import LAST_WHENS, Outcome, is_subtest, result_of, sendable
from .sending import append_to

# The subtest that holds the teardown error of a test whose call failed.
TEARDOWN_SUBTEST = "teardown"


def override(value):
    return {"mode": "override", "value": value}


class ScriptReporter:
    """The test script of one process, its requests sent by `sender`."""

    def __init__(self, sender, logsdir, taskid):
        self.sender = sender
        self.logpath = os.path.join(logsdir, f"pytest-{taskid}-{os.getpid()}.log")
        append_to(self.logpath, b"")
        self.outcome = None
        self.subtest_ids = UniqueIds()
        # A script holds one testcase per id: a test run twice (a rerun
        # plugin, --keep-duplicates) gets a numbered id the second time.
        self.testcase_ids = UniqueIds()
        sender.send("start_testscript", logfilepath=self.logpath, taskid=taskid)

    def start_test(self, nodeid):
        if self.outcome is not None:
            if self.outcome.rerun and self.outcome.title == nodeid:
                self.outcome.next_attempt()  # the same testcase, its next attempt
                return
            self.abort_test()  # no last report came for the test before
        self.outcome = Outcome(nodeid)
        self.subtest_ids = UniqueIds()
        self.open_testcase(nodeid)

    def open_testcase(self, nodeid):
        tcid = self.testcase_ids.of(sendable(nodeid))
        self.sender.about = tcid
        self.sender.send("start_testcase", tcid=tcid, logfilepath=self.logpath)

    def report(self, report):
        if self.outcome is None:  # a report of no test we started
            return
        if is_subtest(report):
            self.subtest(report, report._sub_test_description())
            self.outcome.add_sections(report)
        elif report.when == "teardown" and report.failed and self.outcome.call_failed:
            # junitxml writes a second testcase for this node: here the
            # failed test holds the teardown error as a subtest of its own.
            self.subtest(report, TEARDOWN_SUBTEST)
        self.outcome.add(report)
        if report.when in LAST_WHENS:
            self.outcome.add_sections(report)
            if not self.outcome.rerun:  # else the next attempt goes on with it
                self.close_test()

    def subtest(self, report, name):
        """A subtest with its result; its text goes into its test's section,
        since the log view shows the sections of testcases only."""
        subtcid = self.subtest_ids.of(sendable(name))
        self.sender.send("start_subtest", subtcid=subtcid, logfilepath=self.logpath)
        self.sender.send("stop_subtest", result=override(result_of(report)))
        self.outcome.parts.append(f"===== subtest {subtcid}: {result_of(report)} =====\n")

    def section(self, outcome, result):
        """The section whose log slice holds the outcome's text, with the
        test's result, which the log view shows beside it."""
        self.sender.send("start_trialsegment", sectionid="pytest", logfilepath=self.logpath)
        self.sender.write(self.logpath, outcome.text)
        self.sender.send("stop_trialsegment", result=result)

    def close_test(self):
        outcome, self.outcome = self.outcome, None
        result = override(outcome.result or "passed")
        if outcome.has_text():  # a test with nothing to show needs no section
            self.section(outcome, result)
        self.sender.send("stop_testcase", result=result)
        self.sender.about = None
        self.sender.flush()

    def abort_test(self):
        """Closes the test that the run stopped in (-x, ^C), or whose
        rerun never came, as aborted unless it has a result."""
        self.outcome.result = self.outcome.result or "aborted"
        self.close_test()

    def add_test(self, nodeid, outcome):
        """A whole testcase at once, its outcome known."""
        self.open_testcase(nodeid)
        self.outcome = outcome
        self.close_test()

    def collect_report(self, report):
        """A collection error or a module-level skip: a testcase of its own,
        as junitxml lists it."""
        self.add_test(report.nodeid, Outcome.of_collection(report))

    def close(self):
        """Closes the script and waits for the sender, which ends; the
        sender's fault, if any."""
        if self.outcome is not None:
            self.abort_test()
        self.sender.send("stop_testscript")
        return self.sender.drain()


class UniqueIds:
    """Ids given out once each: a name, or `name #N` with the smallest N from
    2 up that is not given out yet when the name is."""

    def __init__(self):
        self.taken = set()
        # The N to try first for a name given out already: every smaller
        # one is taken, so that each name costs the same however often it
        # comes.
        self.next_number = {}

    def of(self, name):
        """The id for `name`, taken from then on."""
        unique = name
        if name in self.taken:
            number = self.next_number.get(name, 2)
            while (unique := f"{name} #{number}") in self.taken:
                number += 1
            self.next_number[name] = number + 1
        self.taken.add(unique)
        return unique


class ScriptHooks(Owned):
    """The hooks of a process that runs tests and reports them itself."""

    script = None

    @guarded
    def pytest_runtest_logstart(self, nodeid):
        if self.script is not None:
            self.script.start_test(nodeid)

    @guarded
    def pytest_runtest_logreport(self, report):
        if self.script is not None:
            self.script.report(report)
