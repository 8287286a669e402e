"""What a test's reports come to, as pytest's junitxml counts them, and the
text that the log view shows for the test."""


def result_of(report):
    """The result of one report, as junitxml writes it into the testcase:
    None for a passing setup or teardown, which adds nothing."""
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
        self.parts = [f"{title}\n"]

    @classmethod
    def of_collection(cls, report):
        outcome = cls(report.nodeid)
        outcome.add(report)
        return outcome

    def has_text(self):
        return len(self.parts) > 1

    def add(self, report):
        self.call_failed |= report.when == "call" and report.failed
        result = result_of(report)
        if result is not None and self.result in (None, "passed"):
            self.result = result
        if not report.passed and report.longrepr is not None:
            self.parts.append(report)

    def add_sections(self, report):
        """The captured output and log records that the report holds."""
        self.parts.extend(f"----- {name} -----\n{text.rstrip()}\n"
                          for name, text in report.sections)

    def text(self):
        return "".join(part if isinstance(part, str) else failure_part(part)
                       for part in self.parts)


def failure_part(report):
    return (f"----- {result_of(report)} ({report.when}) -----\n"
            f"{failure_text(report).rstrip()}\n")
