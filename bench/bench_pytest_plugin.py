"""The pytest plugin's cost: a generated suite with xdist, with and without it.

Writes a suite shaped like a real unit-test suite (modules of small test
functions that take a few milliseconds each and print a line, some
parametrized, a few failing, skipped or xfailed, a fixture per module) into
a temporary folder and runs it with `pytest -n 4`, plain and with
`--kelvo-logs=DIR`, alternating the two forms, each form the same number of
times, after a first run that is not counted. It prints the best wall time of each form (the least disturbed by
other work on the machine) and their ratio, and checks that every test of
the last reported run is in its ResultsDetails.xml.

Run: PYTHONPATH=src python bench/bench_pytest_plugin.py [--quick]
"""
import importlib.metadata
import os
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

from benchargs import command_line, run_size

PLUGIN = "velmora.kelvo.pytest_plugin"
# modules, tests per module, rounds of each form, workers
SIZES = {"full": (50, 40, 5, 4), "quick": (4, 10, 1, 2)}
TARGET_RATIO = 1.10

MODULE = '''
import time

import pytest


@pytest.fixture
def record():
    return {{"module": {module}}}

'''

# One group of five tests: a few milliseconds of work each, a line of output.
GROUP = '''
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


def write_suite(folder, modules, tests):
    for module in range(modules):
        text = MODULE.format(module=module)
        for n in range(tests // 5):
            outcome = OUTCOMES[n % 3 if n % 7 == 6 else 0].format(n=n)
            text += GROUP.format(n=n, outcome=outcome)
        with open(os.path.join(folder, f"test_generated_{module}.py"), "w") as file:
            file.write(text)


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
    args = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-n", str(workers)]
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


def main():
    options = command_line(__doc__).parse_args()
    modules, tests, rounds, workers = SIZES[run_size(options)]
    total = modules * (tests // 5) * 5
    with tempfile.TemporaryDirectory(prefix="bench-plugin-") as folder:
        write_suite(folder, modules, tests)
        # Not counted: the first run compiles the generated modules.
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
    print(f"{total} tests, -n {workers}, best of {rounds} alternated runs each")
    print(f"plain pytest:      {best_plain:7.2f} s")
    print(f"with --kelvo-logs: {best_reported:7.2f} s")
    ratio = best_reported / best_plain
    print(f"ratio: {ratio:.3f}x (target <= {TARGET_RATIO:.2f}x)")


if __name__ == "__main__":
    main()
