"""Summary: the result counters on KelvoNode and the outside ResultCounter."""
import pathlib
import re
import subprocess
import sys

import pytest

from velmora.kelvo.exceptions.support_faults import TypeMismatchError
from velmora.kelvo.results.summary import Summary
from velmora.kelvo.toplevel.kelvonode import KelvoNode
from velmora.results.counter import ResultCounter

COUNTERS = ["aborted", "passed", "passx", "failed", "blocked", "skipped", "errored",
            "unknown", "never_ran"]


def elements(names, texts):
    return "".join(f"<{n}>{t}</{n}>" if t else f"<{n} />" for n, t in zip(names, texts))


def details(abort="0", pass_="0", passx="0", fail="0", block="0", skip="0", error="0",
            never_ran="0", unknown="0", total="0", rate="0.0"):
    names = ["abort", "pass", "passx", "fail", "block", "skip", "error", "never_ran",
             "unknown", "total", "success_rate"]
    texts = [abort, pass_, passx, fail, block, skip, error, never_ran, unknown, total, rate]
    return f"<summary>{elements(names, texts)}</summary>"


def results_only(aborted="0", passed="0", passx="0", failed="0", blocked="0", skipped="0",
                 errored="0", unknown="0", never_ran="0", total="0", rate="0.0"):
    texts = [aborted, passed, passx, failed, blocked, skipped, errored, unknown, never_ran,
             total, rate]
    return elements(COUNTERS + ["total", "success_rate"], texts)


def test_counters_start_at_zero_whatever_the_counter_base_gave_them(monkeypatch):
    made = ResultCounter.__init__

    def preset(self):  # a counter base constructor that gives the counters other values
        made(self)
        self.passed, self.origin = 5, "preset"

    monkeypatch.setattr(ResultCounter, "__init__", preset)
    assert list(vars(Summary()).items()) == [
        *((name, 0) for name in COUNTERS), ("weight", 1.0), ("origin", "preset")]


def test_summary_has_both_bases():
    summary = Summary()
    assert isinstance(summary, KelvoNode) and isinstance(summary, ResultCounter)
    assert Summary.tag == "summary" and "tag" not in vars(summary) and summary.attrs is None
    assert [getattr(summary, name) for name in COUNTERS] == [0] * 9
    assert (summary.total, summary.success_rate, summary.weight) == (0, 0.0, 1.0)
    assert repr(summary) == "Summary"


@pytest.mark.parametrize("kwargs, expected_details, expected_results_only", [
    ({}, details(), results_only()),
    ({"never_ran": 4}, details(never_ran="4", total="4"), results_only(never_ran="4", total="4")),
    ({"unknown": 2}, details(unknown="2", total="2"), results_only(unknown="2", total="2")),
    ({"passed": "7", "failed": 1}, details(pass_="7", fail="1", total="8", rate="87.5"),
     results_only(passed="7", failed="1", total="8", rate="87.5")),
    ({"aborted": None}, details(abort="None"), results_only(aborted="")),
    ({"never_ran": None, "unknown": None}, details(never_ran="", unknown=""),
     results_only(never_ran="", unknown="")),
    ({"clienthost": "h", "pid": "1", "weight": 3.0, "errored": 1},
     details(error="1", total="1"), results_only(errored="1", total="1")),
], ids=["new", "never-ran", "unknown", "text-counter", "none", "none-simple", "request-struct"])
def test_shapes_after_set_args(xml, kwargs, expected_details, expected_results_only):
    summary = Summary()
    summary.set_args(**kwargs)
    assert xml(summary) == expected_details
    assert xml(summary, "generate_resultsonly_dom") == expected_results_only
    assert summary.weight == 1.0


def test_owner_attributes_are_written_as_text(xml):
    summary = Summary()
    summary.attrs = {"count": 3}
    assert xml(summary).startswith('<summary count="3"><abort>')


@pytest.mark.parametrize("kwargs", [
    {"passed": 3, "failed": 2.5},
    {"blocked": [1]},
    {"aborted": {"n": 1}},
], ids=["real", "list", "mapping"])
def test_failed_set_args_changes_nothing(fails_unchanged, kwargs):
    summary = Summary()
    summary.set_args(passed=1)
    fails_unchanged(summary, kwargs, TypeMismatchError)


def test_counters_are_plain_fields_seen_by_item_access():
    summary = Summary()
    summary.passed += 2
    summary.failed += 1
    assert summary["passed"] == 2 and f"{summary['success_rate']:.2f}" == "66.67"
    assert dict(summary) == {**dict.fromkeys(COUNTERS, 0), "passed": 2, "failed": 1,
                             "total": 3, "success_rate": pytest.approx(200 / 3)}
    with pytest.raises(KeyError):
        summary["weight"]


@pytest.mark.parametrize("values, total, rate", [
    ({"passed": 3}, 3, 100.0),
    ({"passx": 1, "skipped": 1}, 2, 50.0),
    ({"passed": "4", "failed": None, "errored": "n/a"}, 4, 100.0),
], ids=["all-pass", "passx-counts", "text-and-none"])
def test_result_counter_total_and_success_rate(values, total, rate):
    counter = ResultCounter()
    for name, value in values.items():
        setattr(counter, name, value)
    assert (counter.total, counter.success_rate) == (total, rate)
    assert list(counter) == COUNTERS + ["total", "success_rate"]


def test_python_counter_lists_are_the_shared_table():
    from velmora.kelvo import _vocabularies
    from velmora.results import counter
    assert counter.COUNTERS == _vocabularies.COUNTERS == tuple(COUNTERS)
    assert counter.SUCCESSES == _vocabularies.SUCCESSES == ("passed", "passx")
    assert _vocabularies.BAD_COUNTERS == ("failed", "errored", "aborted", "blocked")


@pytest.mark.parametrize("name", ["COUNTERS", "SUCCESSES", "KEYS"])
def test_summary_refuses_to_load_with_a_python_list_that_differs(name):
    code = ("import velmora.results.counter as counter\n"
            f"counter.{name} = counter.{name}[::-1]\n"
            "import velmora.kelvo.results.summary\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode != 0
    assert f"velmora.results.counter.{name} differs from the shared counter table" in done.stderr


def test_summary_refuses_to_load_when_a_new_result_counter_misses_a_counter():
    code = ("from velmora.results.counter import ResultCounter\n"
            "made = ResultCounter.__init__\n"
            "def without_passx(self):\n"
            "    made(self)\n"
            "    del self.passx\n"
            "ResultCounter.__init__ = without_passx\n"
            "import velmora.kelvo.results.summary\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode != 0
    assert ("a new velmora.results.counter.ResultCounter does not set the counters of the shared "
            "counter table, in its order") in done.stderr


README = pathlib.Path(__file__).parents[2] / "README.md"
VOCABULARIES = pathlib.Path(__file__).parents[2] / "src/cpp/kelvo/vocabularies.h"

# Prints the counter table's names, then the details shape's elements in its order.
COUNTER_TABLE = """
#include "kelvo/vocabularies.h"
#include <cstdio>
int main() {
    for (const kelvo::CounterRow &row : kelvo::kCounters) std::printf("%s ", row.name);
    std::printf("\\n");
    for (kelvo::Counter counter : kelvo::kCounterDetailOrder)
        std::printf("%s ", kelvo::counter_row(counter).detail);
}
"""


def with_readme_counter_row():
    """The counter table with the README's example row added where the
    README puts it, after the last row."""
    text = README.read_text(encoding="utf-8").split("Adding a value to a vocabulary", 1)[1]
    row = re.search(r"```cpp\n\s*(ROW\(.*\))\n\s*```", text.split("\n- ", 1)[0]).group(1)
    header = VOCABULARIES.read_text(encoding="utf-8")
    last = re.findall(r"^    ROW\(.*\)$", header, re.M)[-1]
    return header.replace(last, f"{last} \\\n    {row}")


def test_the_readme_counter_row_adds_a_counter_to_the_table_and_its_orders(build_cxx):
    names, details = build_cxx(COUNTER_TABLE).splitlines()
    assert names.split() == COUNTERS
    names, details = build_cxx(COUNTER_TABLE, {"kelvo/vocabularies.h": with_readme_counter_row()}
                               ).splitlines()
    assert names.split() == [*COUNTERS, "flaky"]
    assert details.split() == ["abort", "pass", "passx", "fail", "block", "skip", "error",
                               "never_ran", "flaky", "unknown"]
