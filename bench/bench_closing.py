"""The closing requests of a large job: their times against a walk of its tree.

Builds, in this process, the jobs that the pytest plugin sends for a run of
trivial tests (one test script of testcases without subtests) and for a run
of unittest tests of many subtests (one test script of testcases, each with
its subtests and a section), through the driver's own requests. Then it
times the closing requests that the plugin sends at the end of the run:
stop_open_contexts, with every context but the testsuite closed already,
then, once the testsuite is closed, generate_xml_reports and generate_xunit.
The reference, measured in the same run, is a walk of the whole report tree
from Python that reads every field of every element once. Each figure is the
best of a few rounds (the least disturbed by other work on the machine).

Run: PYTHONPATH=src python bench/bench_closing.py [--quick]
"""
import os
import tempfile

from bench_requests import best_time
from benchargs import command_line, run_size
from velmora.kelvo.tavdriver import TavDriver

# name: (testcases, subtests of each) for the full and the quick run.
JOBS = {
    "trivial tests": {"full": (5000, 0), "quick": (200, 0)},
    "tests of many subtests": {"full": (40, 500), "quick": (4, 50)},
}
ROUNDS = {"full": 5, "quick": 1}
REPORTS = ("generate_xml_reports", "generate_xunit")
PASSED = {"mode": "override", "value": "passed"}


class Client:
    """Sends the requests of one client to the driver."""

    def __init__(self, driver, pid, parent_pid):
        driver.register_client("bench", pid, "bench" if parent_pid else "nohost",
                               parent_pid or "0")
        self.driver, self.pid = driver, pid

    def send(self, request, **values):
        return getattr(self.driver, request)(dict(values, clienthost="bench", pid=self.pid))


def build_job(driver, testcases, subtests):
    """The testsuite's client and the job execution's client of a job of one
    test script as the pytest plugin sends it, every context closed but the
    testsuite."""
    suite = Client(driver, "suite", None)
    main = Client(driver, "main", "suite")
    log = os.path.join(driver._logsdir, "script.log")
    open(log, "w").close()
    suite.send("start_testsuite", name="bench", submitter="bench", user="bench",
               archivefile="")
    main.send("start_batchrun")
    main.send("start_testscript", logfilepath=log, taskid="main")
    for number in range(testcases):
        main.send("start_testcase", tcid=f"test_generated.py::test_{number}", logfilepath=log)
        for case in range(subtests):
            main.send("start_subtest", subtcid=f"(case={case})", logfilepath=log)
            main.send("stop_subtest", result=PASSED)
        if subtests:
            main.send("start_trialsegment", sectionid="pytest", logfilepath=log)
            main.send("stop_trialsegment", result=PASSED)
        main.send("stop_testcase", result=PASSED)
    main.send("stop_testscript")
    main.send("stop_batchrun", num_tasks=1)
    return suite, main


def walk_tree(root):
    """Reads every field of every element below `root` once, from Python;
    the number of elements."""
    pending, seen = [root], set()
    while pending:
        value = pending.pop()
        if isinstance(value, list):
            pending.extend(value)
        elif hasattr(value, "__dict__") and id(value) not in seen:
            seen.add(id(value))
            pending.extend(vars(value).values())
    return len(seen)


def measure(name, size):
    testcases, subtests = JOBS[name][size]
    rounds = ROUNDS[size]
    with tempfile.TemporaryDirectory(prefix="bench-closing-") as logs:
        driver = TavDriver(logs, "kelvo.log")
        suite, main = build_job(driver, testcases, subtests)
        times = {"stop_open_contexts": best_time(lambda: main.send("stop_open_contexts"),
                                                 rounds)}
        suite.send("stop_testsuite")
        times.update({request: best_time(lambda: suite.send(request), rounds)
                      for request in REPORTS})
        reference = best_time(lambda: walk_tree(driver._kelvo), rounds)
    lines = [f"{name}: {testcases} testcases"
             + (f" of {subtests} subtests each" if subtests else "")
             + f", best of {rounds} rounds"]
    for request, seconds in times.items():
        lines.append(f"  {request:22s} {seconds * 1000:8.1f} ms   "
                     f"{seconds / reference:6.2f}x the walk")
    lines.append(f"  {'walk of the tree':22s} {reference * 1000:8.1f} ms")
    return "\n".join(lines)


def main():
    args = command_line(__doc__).parse_args()
    size = run_size(args)
    for name in JOBS:
        print(measure(name, size))


if __name__ == "__main__":
    main()
