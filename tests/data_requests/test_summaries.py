"""Summary counter requests: counters written and read back as structs, with
the roll-up going on from what set_summary stored."""
import pytest

from velmora.kelvo.exceptions.support_faults import TypeMismatchError
from request_kinds import open_context

COUNTERS = ["aborted", "passed", "passx", "failed", "blocked", "skipped", "errored", "unknown",
            "never_ran"]
FRESH = dict.fromkeys(COUNTERS, 0) | {"total": 0, "success_rate": 0.0}


def counters(**changed):
    return dict(FRESH, **changed)


def test_set_summary_overwrites_and_the_roll_up_counts_on(send, log):
    open_context(send, "testsuite", log)
    send("set_summary", passed=5, failed="3", weight=7)
    send("start_batchrun")
    send("start_testscript", logfilepath=log, taskid="task1")
    send("start_testcase", tcid="tc1", logfilepath=log)
    send("stop_testcase", result={"value": "PASSED", "mode": "override"})
    send("stop_testscript")
    send("stop_batchrun")
    assert send("get_summary") == counters(passed=6, failed="3", total=9,
                                           success_rate=pytest.approx(100 * 6 / 9))
    assert send("get_summary_detail")["weight"] == 1.0


def test_script_counters_are_its_own(send, log):
    open_context(send, "testcase", log)
    send("stop_testcase", result={"value": "failed"})
    assert send("get_summary") == counters(failed=1, total=1)
    assert list(send("get_summary_detail")) == list(FRESH) + ["weight"]


@pytest.mark.parametrize("kind", ["none", "batchrun", "testcase", "section"])
def test_contexts_without_a_summary_read_a_new_counter_and_no_detail(send, log, kind):
    open_context(send, kind, log)
    assert send("get_summary") == FRESH
    assert send("get_summary_detail") is None


def test_weight_is_scripts_per_announced_task(send, log):
    open_context(send, "batchrun", log)
    for taskid in ("t1", "t2"):
        send("start_testscript", logfilepath=log, taskid=taskid)
        send("stop_testscript")
    send("stop_batchrun", num_tasks=4)
    assert send("get_summary_detail")["weight"] == 0.5


@pytest.mark.parametrize("values", [{"passed": 2.5}, {"failed": 1, "passed": [1]}])
def test_refused_counters_change_nothing(driver, call, values):
    open_context(call, "testsuite", None)
    with pytest.raises(TypeMismatchError):
        call("set_summary", **values)
    assert call("get_summary") == FRESH


def test_counters_beyond_32_bits_travel_as_text(driver, call, proxy, client):
    open_context(call, "testsuite", None)
    call("set_summary", passed=2**40, failed=-2**31)
    _, port, _ = driver.start_server()
    try:
        read = proxy(port).get_summary_detail(client)
    finally:
        driver.terminate_server()
    assert (read["passed"], read["failed"], read["total"]) == (str(2**40), -2**31,
                                                               str(2**40 - 2**31))
