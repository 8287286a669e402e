"""The pytest plugin's cost: generated suites run with and without it.

Each suite is written into a temporary folder and run by pytest, plain and
with `--kelvo-logs=DIR`, alternating the two forms, each form the same number
of times, after a first run that is not counted. A quick run, a smoke run
whose figures are not judged, goes without that first run and runs the
suites side by side. The suites:

- "mixed": modules shaped like a real unit-test suite (small test functions
  that take a few milliseconds each and print a line, some parametrized, a
  few failing, skipped or xfailed, a fixture per module), with `-n 4`;
- "trivial": test functions that do nothing, without xdist and with `-n 4`,
  where the reporting's own cost per test shows most;
- "subtests": unittest classes whose tests run many subtests each.

For each it prints the best wall time of each form (the least disturbed by
other work on the machine) and their ratio, and checks that every test of
the last reported run is in its ResultsDetails.xml.

Run: PYTHONPATH=src python bench/bench_pytest_plugin.py [--quick] [--suite NAME ...]
"""
import importlib.metadata
import os
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
from concurrent.futures import ThreadPoolExecutor

from benchargs import command_line, run_size

PLUGIN = "velmora.kelvo.pytest_plugin"
TARGET_RATIO = 1.10

MIXED_MODULE = '''
import time

import pytest


@pytest.fixture
def record():
    return {{"module": {module}}}

'''

# One group of five tests: a few milliseconds of work each, a line of output.
MIXED_GROUP = '''
def test_plain_{n}(record):
    time.sleep(0.002)
    print("checked", record, {n})


@pytest.mark.parametrize("value", [1, 2])
def test_parametrized_{n}(value):
    time.sleep(0.003)
    assert value in (1, 2)


def test_outcome_{n}():
    time.sleep(0.002)
    {outcome}


@pytest.mark.xfail(reason="known")
def test_known_{n}():
    time.sleep(0.001)
    assert False
'''

OUTCOMES = ("assert sum(range({n})) >= 0", "assert {n} % 97, 'a failing assertion'",
            "pytest.skip('not on this machine')")

TRIVIAL_TEST = '''
def test_trivial_{n}():
    pass
'''

SUBTEST_MODULE = '''
import unittest


class TestTable{module}(unittest.TestCase):
'''

# A test method that checks a table of cases, each a subtest.
SUBTEST_METHOD = '''
    def test_cases_{n}(self):
        for case in range({subtests}):
            with self.subTest(case=case):
                self.assertGreaterEqual(case, 0)
'''


def write_modules(folder, texts):
    for module, text in enumerate(texts):
        with open(os.path.join(folder, f"test_generated_{module}.py"), "w") as file:
            file.write(text)


def mixed_suite(folder, modules, tests):
    """`modules` modules of `tests` tests each; the number of tests."""
    texts = []
    for module in range(modules):
        text = MIXED_MODULE.format(module=module)
        for n in range(tests // 5):
            outcome = OUTCOMES[n % 3 if n % 7 == 6 else 0].format(n=n)
            text += MIXED_GROUP.format(n=n, outcome=outcome)
        texts.append(text)
    write_modules(folder, texts)
    return modules * (tests // 5) * 5


def trivial_suite(folder, modules, tests):
    write_modules(folder, ["".join(TRIVIAL_TEST.format(n=n) for n in range(tests))
                           for _ in range(modules)])
    return modules * tests


def subtest_suite(folder, classes, methods, subtests):
    """`classes` unittest classes of `methods` tests with `subtests`
    subtests each; the number of tests."""
    write_modules(folder, [
        SUBTEST_MODULE.format(module=module)
        + "".join(SUBTEST_METHOD.format(n=n, subtests=subtests) for n in range(methods))
        for module in range(classes)])
    return classes * methods


# name: (what it runs, how it is written, its sizes (full, quick), workers
# (full, quick; 0: without xdist), rounds of each form (full, quick))
SUITES = {
    "mixed": ("tests of a few milliseconds", mixed_suite,
              ((50, 40), (4, 10)), (4, 2), (5, 1)),
    "trivial": ("trivial tests", trivial_suite, ((50, 100), (4, 25)), (0, 0), (5, 1)),
    "trivial-n4": ("trivial tests", trivial_suite, ((50, 100), (4, 25)), (4, 2), (5, 1)),
    "subtests": ("unittest tests of many subtests", subtest_suite,
                 ((10, 4, 500), (2, 2, 50)), (0, 0), (5, 1)),
}


def plugin_args():
    installed = any(entry.value == PLUGIN
                    for entry in importlib.metadata.entry_points(group="pytest11"))
    return [] if installed else ["-p", PLUGIN]


def child_env():
    """This environment, with PYTHONPATH made absolute: pytest runs in the
    suite's folder and must import the package that this run does."""
    paths = os.environ.get("PYTHONPATH", "").split(os.pathsep)
    return {**os.environ,
            "PYTHONPATH": os.pathsep.join(os.path.abspath(path) for path in paths if path)}


def run(folder, workers, logs=None):
    args = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider"]
    args += ["-n", str(workers)] if workers else ["-p", "no:xdist"]
    if logs:
        args += plugin_args() + [f"--kelvo-logs={logs}"]
    started = time.perf_counter()
    done = subprocess.run(args, cwd=folder, capture_output=True, text=True, env=child_env())
    elapsed = time.perf_counter() - started
    if done.returncode not in (0, 1):
        sys.exit(f"pytest failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    return elapsed


def reported_tests(logs):
    root = ET.parse(os.path.join(logs, "ResultsDetails.xml")).getroot()
    return len(root.findall(".//{*}testcase"))


def measure(name, size):
    """Runs the suite `name` in both forms; returns the lines of its figures."""
    what, write, sizes, workers, rounds = SUITES[name]
    index = 0 if size == "full" else 1
    workers, rounds = workers[index], rounds[index]
    with tempfile.TemporaryDirectory(prefix="bench-plugin-") as folder:
        total = write(folder, *sizes[index])
        subtests = "" if name != "subtests" else f", {total * sizes[index][2]} subtests"
        # Not counted: the first run compiles the generated modules. A quick
        # run, whose figures are not judged, goes without it.
        if size == "full":
            run(folder, workers)
        plain, reported = [], []
        for round_ in range(rounds):
            logs = os.path.join(folder, f"logs{round_}")
            forms = [lambda: plain.append(run(folder, workers)),
                     lambda: reported.append(run(folder, workers, logs))]
            for form in forms if round_ % 2 == 0 else reversed(forms):
                form()
        assert reported_tests(logs) == total, "the reports miss tests"
    best_plain, best_reported = min(plain), min(reported)
    ratio = best_reported / best_plain
    return "\n".join([
        f"{name}: {what} ({total} tests{subtests}), "
        f"{f'-n {workers}' if workers else 'without xdist'}, best of {rounds} alternated runs each",
        f"  plain pytest:      {best_plain:7.2f} s",
        f"  with --kelvo-logs: {best_reported:7.2f} s",
        f"  ratio: {ratio:.3f}x (target <= {TARGET_RATIO:.2f}x)"])


def main():
    parser = command_line(__doc__)
    parser.add_argument("--suite", action="append", choices=SUITES,
                        help="run only this suite (may be given more than once)")
    options = parser.parse_args()
    names, size = options.suite or list(SUITES), run_size(options)
    # A quick run, whose figures are not judged, runs its suites side by side.
    with ThreadPoolExecutor(len(names) if options.quick else 1) as pool:
        for figures in pool.map(lambda name: measure(name, size), names):
            print(figures, flush=True)


if __name__ == "__main__":
    main()
