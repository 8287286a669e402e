"""What a test's reports come to, as pytest's junitxml counts them, and the
text that the log view shows for the test."""
import re

# What XML 1.0 cannot carry, which an XML-RPC request cannot send either:
# replaced by its code as junitxml writes it (ESC is "#x1B"). Every
# character but tab, newline, return, U+0020-U+007E, U+0080-U+D7FF,
# U+E000-U+FFFD and those past U+FFFF, listed as such: as the complement of
# those, it takes each process a tenth of the time to compile.
UNSENDABLE = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f\ud800-\udfff\ufffe\uffff]")
# A report of an attempt that a rerun plugin runs again.
RERUN = "rerun"
# The reports after which pytest reports no more for the test: its teardown,
# or a crash report (pytest-forked's, xdist's) in place of all of them.
LAST_WHENS = ("teardown", "???")


def sendable(text):
    """`text` with what XML cannot carry replaced, as junitxml replaces it."""
    return UNSENDABLE.sub(lambda found: f"#x{ord(found[0]):02X}", str(text))


def result_of(report):
    """The result of one report, as junitxml writes it into the testcase:
    None for a passing setup or teardown, which adds nothing, and for an
    attempt that is run again (only the final attempt counts)."""
    if report.outcome == RERUN:
        return None
    if report.passed:
        return "passed" if report.when == "call" else None
    if report.skipped:
        return "skipped"  # a skip, or an xfail
    if report.when == "call":
        # A failed call that was expected to fail is an xfail to junitxml.
        return "skipped" if hasattr(report, "wasxfail") else "failed"
    return "errored"  # setup, teardown, or a crashed worker's "???"


def failure_text(report):
    """The failure or skip text of a report, as the terminal shows it."""
    if isinstance(report.longrepr, tuple):  # a skip: path, line and reason
        return "{}:{}: {}".format(*report.longrepr)
    return report.longreprtext


def is_subtest(report):
    return type(report).__name__ == "SubtestReport"


class Outcome:
    """The reports of one test and its subtests: its result is the first that
    junitxml writes into its testcase other than a pass (a failure before a
    teardown error), else passed; its text is what the log view shows,
    whose failure texts are rendered only when it is written (by the
    sender's thread, not by the test's)."""

    def __init__(self, title):
        self.title = title
        self.result = None
        self.call_failed = False
        # An attempt of the test failed and is run again.
        self.rerun = False
        self.parts = [f"{title}\n"]

    @classmethod
    def of_collection(cls, report):
        outcome = cls(report.nodeid)
        outcome.add(report, result_of(report))
        return outcome

    @classmethod
    def aborted(cls, nodeid):
        """A test that the run stopped in, reported by the controller."""
        outcome = cls(nodeid)
        outcome.result = "aborted"
        outcome.parts.append("(reported by the controller: the run stopped in this test)\n")
        return outcome

    def has_text(self):
        return len(self.parts) > 1

    def add(self, report, result):
        """The report, whose `result_of` is `result`."""
        self.rerun |= report.outcome == RERUN
        self.call_failed |= report.when == "call" and report.failed
        if result is not None and self.result in (None, "passed"):
            self.result = result
        if not report.passed and report.longrepr is not None:
            self.parts.append(report)

    def next_attempt(self):
        """The test is run again: its result is the next attempt's."""
        self.result, self.call_failed, self.rerun = None, False, False
        self.parts.append("===== run again =====\n")

    def add_sections(self, report):
        """The captured output and log records that the report holds."""
        if report.sections:
            self.parts.extend(f"----- {name} -----\n{text.rstrip()}\n"
                              for name, text in report.sections)

    def text(self):
        return "".join(part if isinstance(part, str) else failure_part(part)
                       for part in self.parts)


def failure_part(report):
    return (f"----- {result_of(report) or report.outcome} ({report.when}) -----\n"
            f"{failure_text(report).rstrip()}\n")
