"""One test script per process that runs tests: a testcase per test, whose
reports are gathered until its last one (its teardown, or a crash report)
and then sent at once with its subtests and its section, its text written
into the log file first, so that the server hears a test whole or not at
all. An attempt that a rerun plugin runs again goes on in the same
testcase, whose result is the final attempt's."""
import os

from .guard import Owned, guarded
from .outcomes import LAST_WHENS, Outcome, is_subtest, result_of, sendable
from .sending import LOG_FLAGS

# The subtest that holds the teardown error of a test whose call failed.
TEARDOWN_SUBTEST = "teardown"


def override(value):
    return {"mode": "override", "value": value}


class ScriptReporter:
    """The test script of one process, its requests sent by `sender`."""

    def __init__(self, sender, logsdir, taskid):
        self.sender = sender
        self.logpath = os.path.join(logsdir, f"pytest-{taskid}-{os.getpid()}.log")
        create(self.logpath)
        self.outcome = None
        self.tcid = None
        # The open test's subtests, (id, result), sent with the test.
        self.subtests = []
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
        self.open_testcase(nodeid)

    def open_testcase(self, nodeid):
        self.tcid = self.testcase_ids.of(sendable(nodeid))
        self.subtests = []
        self.subtest_ids = UniqueIds()

    def report(self, report):
        outcome = self.outcome
        if outcome is None:  # a report of no test we started
            return
        result = result_of(report)
        if is_subtest(report):
            self.subtest(result, report._sub_test_description())
            outcome.add_sections(report)
        elif report.when == "teardown" and report.failed and outcome.call_failed:
            # junitxml writes a second testcase for this node: here the
            # failed test holds the teardown error as a subtest of its own.
            self.subtest(result, TEARDOWN_SUBTEST)
        outcome.add(report, result)
        if report.when in LAST_WHENS:
            outcome.add_sections(report)
            if not outcome.rerun:  # else the next attempt goes on with it
                self.close_test()

    def subtest(self, result, name):
        """A subtest with its result; its text goes into its test's section,
        since the log view shows the sections of testcases only."""
        subtcid = self.subtest_ids.of(sendable(name))
        self.subtests.append((subtcid, result))
        self.outcome.parts.append(f"===== subtest {subtcid}: {result} =====\n")

    def close_test(self):
        """Sends the test: its text into the log file, then in one
        hand-over its testcase, subtests and section (a test with nothing
        to show needs none), whose log slices begin where the text does."""
        outcome, self.outcome = self.outcome, None
        result = override(outcome.result or "passed")
        self.sender.about = self.tcid
        text_slice = self.written(outcome) if outcome.has_text() else None
        self.start_with_slice(text_slice, "start_testcase", tcid=self.tcid,
                              logfilepath=self.logpath)
        for subtcid, subtest_result in self.subtests:
            self.sender.send("start_subtest", subtcid=subtcid, logfilepath=self.logpath)
            self.sender.send("stop_subtest", result=override(subtest_result))
        if text_slice is not None:
            self.start_with_slice(text_slice, "start_trialsegment", sectionid="pytest",
                                  logfilepath=self.logpath)
            self.sender.send("stop_trialsegment", result=result)
        self.sender.send("stop_testcase", result=result)
        self.sender.about = None
        self.sender.flush()

    def written(self, outcome):
        """Queues the outcome's text for the log file; the log slice where
        it begins, filled in by the sender's thread as it writes it."""
        text_slice = {}

        def text():
            text_slice["begin"] = log_size(self.logpath)
            return outcome.text()
        self.sender.write(self.logpath, text)
        return text_slice

    def start_with_slice(self, text_slice, request, **values):
        """Starts a context whose log slice begins at the text's start,
        which the sender wrote before the context started."""
        self.sender.send(request, **values)
        if text_slice is not None:
            self.sender.send("set_attribute", logfile=text_slice)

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


def create(path):
    """Makes the empty log file, opened as the sender opens it for a write:
    the server measures it for every testcase, and the log view reads it."""
    os.close(os.open(path, LOG_FLAGS, 0o644))


def log_size(path):
    """The size of the log file; 0 when a test removed it (the write makes
    it again)."""
    try:
        return os.stat(path).st_size
    except FileNotFoundError:
        return 0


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
