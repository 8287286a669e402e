"""set_result with the roll-up into the summaries, and the unit-test flag."""
import logging
import tracemalloc

import pytest

from velmora.kelvo.exceptions.kelvo_faults import UnknownClientError
from velmora.kelvo.exceptions.support_faults import MissingArgError, TypeMismatchError


def counters(element):
    summary = element.summary
    return {name: getattr(summary, name) for name in ("passed", "failed", "errored", "passx")}


@pytest.fixture
def script(driver, job):
    return driver._get_current_context("h", "1")


def open_testcase(call, log):
    call("start_testcase", tcid="tc1", logfilepath=log)


@pytest.mark.parametrize("value, stored, counted", [
    ("PASSED", "passed", "passed"), ("pass", "pass", None), ("passx", "passx", "passx"),
    ("Errored", "errored", "errored"),
])
def test_testcase_results_count_in_script_and_suite(driver, call, job, script, value, stored,
                                                    counted):
    open_testcase(call, job)
    testcase = driver._get_current_context("h", "1")
    call("set_result", result={"value": value})
    assert testcase.result.value == stored
    for element in (script, driver._kelvo.testsuite):
        expected = {name: int(name == counted) for name in ("passed", "failed", "errored", "passx")}
        assert counters(element) == expected


def test_every_call_counts(driver, call, job, script):
    open_testcase(call, job)
    call("set_result", result={"value": "passed"})
    call("set_result", result={"value": "failed", "mode": "override"})
    assert counters(script)["passed"] == counters(script)["failed"] == 1
    assert driver._get_current_context("h", "1").result.attrs["mode"] == "override"


def test_subtest_counts_in_the_script_of_its_testcase(driver, call, job, script):
    open_testcase(call, job)
    call("start_subtest", subtcid="st1", logfilepath=job)
    call("set_result", result={"value": "failed"})
    assert counters(script)["failed"] == counters(driver._kelvo.testsuite)["failed"] == 1


@pytest.mark.parametrize("tag, switch_on, counted", [
    ("commonSetup", True, 1), ("commonSetup", False, 0), ("commonModify", True, 0),
])
def test_common_sections_count_while_the_switch_is_on(driver, call, job, script, tag, switch_on,
                                                      counted):
    if not switch_on:
        driver.disable_count_common_result_summary({})
    call("start_trialsegment", sectionid=tag, logfilepath=job)
    call("stop_trialsegment", result={"value": "passed"})
    assert counters(script)["passed"] == counted


def test_testcase_sections_count_only_while_unit_test_flag_is_set(driver, call, job, script):
    open_testcase(call, job)
    call("start_trialsegment", sectionid="s1", logfilepath=job)
    call("set_result", result={"value": "passed"})
    assert counters(script)["passed"] == 0
    call("set_sectiontype", unittest=True)
    call("set_result", result={"value": "passed"})
    assert counters(script)["passed"] == 1


def test_misplaced_counted_section_stores_and_counts_nothing(driver, call, job, script):
    open_testcase(call, job)
    call("start_trialsegment", sectionid="commonSetup", logfilepath=job)
    section = driver._get_current_context("h", "1")
    call("stop_trialsegment", result={"value": "passed"})
    assert section.result.value == "passed" and section.isstopped()
    assert counters(script)["passed"] == 0


def test_a_counter_stored_as_text_counts_on(driver, call, job, script, caplog):
    open_testcase(call, job)
    script.summary.passed = "4"
    driver._kelvo.testsuite.summary.passed = "many"
    call("stop_testcase", result={"value": "passed"})
    assert script.summary.passed == 5 and driver._kelvo.testsuite.summary.passed == "many"
    assert "no number" in caplog.text


@pytest.mark.parametrize("result, error", [
    (None, TypeMismatchError), ("passed", TypeMismatchError), ({"mode": "auto"}, MissingArgError),
    ({"value": 1}, TypeMismatchError),
])
def test_a_refused_result_stores_and_counts_nothing(driver, call, job, script, result, error):
    open_testcase(call, job)
    with pytest.raises(error):
        call("set_result", result=result)
    assert driver._get_current_context("h", "1").result.value == ""
    assert counters(script)["passed"] == 0


def test_result_without_a_current_context_fails(driver, client):
    with pytest.raises(ValueError):
        driver.set_result(dict(client, result={"value": "passed"}))


def test_unit_test_flag_must_be_a_boolean(driver, client):
    with pytest.raises(TypeMismatchError):
        driver.set_sectiontype(dict(client, unittest=1))
    assert driver._unittest is False


def test_unit_test_flag_refuses_an_unknown_client(driver, client):
    with pytest.raises(UnknownClientError):
        driver.set_sectiontype({"clienthost": "h", "pid": "99", "unittest": True})
    assert driver._unittest is False


@pytest.mark.parametrize("prefix", ["PASSED-", "passed-"], ids=["upper case", "lower case"])
def test_a_result_value_is_kept_only_while_its_element_holds_it(driver, call, job, caplog,
                                                                prefix):
    open_testcase(call, job)
    caplog.set_level(logging.INFO, logger="velmora.kelvo")  # no debug record keeps a struct
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for n in range(20):
            call("set_result", result={"value": f"{prefix}{n}-" + "x" * 1_000_000})
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 3_000_000  # the value the testcase holds, not every value sent
