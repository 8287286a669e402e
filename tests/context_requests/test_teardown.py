"""Ranking of context kinds, strict teardown of a client subtree, lenient
reconciliation of a refused stop, and recovery of open contexts."""
import pytest

from velmora.kelvo.exceptions.kelvo_faults import InvalidOperationError, UnknownClientError
from velmora.kelvo.handlers import InfraHandlerSection, TavHandler
from velmora.kelvo.testscript.childtrialoutcome import ChildTrialOutcome
from velmora.kelvo.testscript.sharedpart import SharedPart
from velmora.kelvo.testscript.trialoutcome import TrialOutcome
from velmora.kelvo.testscript.trialsegment import TrialSegment
from velmora.kelvo.testscript.trialstage import TrialStage
from velmora.kelvo import testsuite


def as_client(pid, **values):
    return dict({"clienthost": "h", "pid": pid}, **values)


@pytest.mark.parametrize("first, second, ancestor, descendant", [
    (None, None, True, False),
    (TrialOutcome, None, False, True),
    (testsuite.TestSuite, TrialOutcome("tc"), True, False),
    (TrialOutcome("tc"), TrialOutcome, False, False),
    (SharedPart, TrialSegment("commonSetup"), False, True),
    (TrialStage, TrialSegment, False, False),
    (TrialSegment, InfraHandlerSection, False, False),
    (ChildTrialOutcome, TrialOutcome, False, True),
])
def test_ranking(driver, first, second, ancestor, descendant):
    assert driver._is_ancestor(first, second) is ancestor
    assert driver._is_descendant(first, second) is descendant


def test_leaf_contexts(driver):
    assert driver._is_leaf_ctx(TavHandler()) and driver._is_leaf_ctx(InfraHandlerSection())
    assert not driver._is_leaf_ctx(TavHandler) and not driver._is_leaf_ctx(None)


def open_section_with_step(call, log):
    call("start_testcase", tcid="tc1", logfilepath=log)
    call("start_trialsegment", sectionid="sec", logfilepath=log)
    call("start_trialstage", id="s1", index="1", logfilepath=log, name="s", continue_=True)


def test_stop_client_closes_top_first_and_only_pops_steps(driver, call, job):
    open_section_with_step(call, job)
    script = driver._get_current_context("h", "1").get_parent().get_parent().get_parent()
    step = driver._get_current_context("h", "1")
    driver.stop_client("h", "1")
    section, testcase = step.get_parent(), step.get_parent().get_parent()
    assert not step.isstopped() and section.isstopped() and testcase.isstopped()
    assert script.isstopped() and driver._kelvo.testsuite.isstopped()
    assert driver._clients.root.terminated and driver.get_stack_size({}) == 0


def test_strict_teardown_takes_deepest_clients_first(driver, call, job):
    call("start_testcase", tcid="tc1", logfilepath=job)
    for pid in ("2", "3"):
        driver.register_client("h", pid, "h", "1")
        driver.start_trialsegment(as_client(pid, sectionid=f"s{pid}", logfilepath=job))
    driver.register_client("h", "4", "h", "2")
    stopped = []
    for name in ("stop_trialsegment", "stop_testcase"):
        original = getattr(driver, name)
        setattr(driver, name, lambda kwargs, name=name, original=original: (
            stopped.append((name, kwargs["pid"])), original(kwargs))[1])
    with pytest.raises(InvalidOperationError):
        driver.stop_subtest(as_client("2"))
    assert stopped == [("stop_trialsegment", "2")]
    assert driver._clients.find_client("h", "4").terminated
    pytest.raises(UnknownClientError, driver.stop_trialsegment, as_client("2"))
    assert not driver._clients.find_client("h", "3").terminated


@pytest.fixture
def lenient(driver):
    driver.set_mode({"mode": "lenient"})


def test_lenient_stop_of_an_enclosing_kind_closes_down_to_it(driver, call, job, lenient):
    call("start_testcase", tcid="tc1", logfilepath=job)
    call("start_trialsegment", sectionid="sec", logfilepath=job)
    section = driver._get_current_context("h", "1")
    assert call("stop_testcase") is None
    assert section.isstopped() and section.get_parent().isstopped()
    assert driver._get_current_context("h", "1").get_tag() == "testscript"


def test_lenient_stop_of_a_missing_kind_closes_up_to_the_next_above(driver, call, job, lenient):
    call("start_testcase", tcid="tc1", logfilepath=job)
    call("start_trialsegment", sectionid="sec", logfilepath=job)
    call("stop_subtest")
    assert driver._get_current_context("h", "1").get_tag() == "testscript"


def test_lenient_stop_of_an_inner_kind_only_warns_twice(driver, call, job, lenient, caplog):
    call("stop_testcase")
    assert caplog.text.count("INVALID_STOP_REQUEST. Received stop request for") == 2
    assert driver._get_current_context("h", "1").get_tag() == "testscript"


def test_lenient_stop_beside_the_ranking_warns_and_closes_nothing(driver, call, job, lenient,
                                                                   caplog):
    open_section_with_step(call, job)
    call("stop_testcase")
    assert "Could not determine the relationship between " in caplog.text
    assert driver._get_current_context("h", "1").get_tag() == "step"


def test_lenient_stop_of_an_ancestors_context_ends(driver, call, job, lenient):
    call("start_testcase", tcid="tc1", logfilepath=job)
    testcase = driver._get_current_context("h", "1")
    driver.register_client("h", "2", "h", "1")
    assert driver.stop_testscript(as_client("2")) is None
    assert testcase.isstopped() and driver._get_current_context("h", "2") is testcase


def test_recovery_closes_what_clients_left_open_with_errored(driver, call, job):
    driver.register_client("h", "2", "h", "1")
    driver.register_client("h", "3", "h", "2")
    client2 = lambda request, **values: getattr(driver, request)(as_client("2", **values))
    client2("start_testcase", tcid="tc1", logfilepath=job)
    client2("start_trialsegment", sectionid="setup", logfilepath=job)
    driver.start_trialstage(as_client("3", id="s", index="1", logfilepath=job, name="s",
                                      continue_=True))
    step = driver._get_current_context("h", "3")
    setup = step.get_parent()
    testcase = setup.get_parent()
    driver.stop_open_contexts({})
    assert driver.get_stack_size({}) == 3
    assert (step.result.value, setup.result.value, testcase.result.value) == ("errored",) * 3
    assert testcase.result.attrs["mode"] == "auto" and testcase.isstopped()
    assert driver._kelvo.testsuite.summary.errored == 1
    driver.stop_open_contexts({})
    assert driver.get_stack_size({}) == 3


def test_recovery_records_common_results_itself(driver, call, job):
    driver.register_client("h", "2", "h", "1")
    driver.start_commonsetup(as_client("2", logfilepath=job))
    driver.start_sharedpart(as_client("2", name="sp"))
    shared = driver._get_current_context("h", "2")
    driver.stop_open_contexts({})
    assert shared.result.value == "errored" and shared.get_parent().result.value == "errored"
    assert shared.get_parent().isstopped()


def test_recovery_leaves_a_failing_client_and_goes_on(driver, call, job, caplog):
    for pid in ("2", "3"):
        driver.register_client("h", pid, "h", "1")
        driver.start_testcase(as_client(pid, tcid=f"tc{pid}", logfilepath=job))
    broken = driver._get_current_context("h", "2")
    broken.tag = "no-such-kind"
    driver.stop_open_contexts({})
    assert driver._get_current_context("h", "2") is broken
    assert driver._get_current_context("h", "3").get_tag() == "testscript"
    assert "Recovery left client (h, 2) with open contexts" in caplog.text


def test_recovery_needs_a_registered_client(driver):
    with pytest.raises(ValueError):
        driver.stop_open_contexts({})
