"""The result values of velmora.results: addition rolls up to the worse value."""
import itertools

import pytest

from velmora.results import Aborted, Blocked, Errored, Failed, Passed, Skipped

BEST_TO_WORST = [Passed, Skipped, Blocked, Failed, Errored, Aborted]


@pytest.mark.parametrize("better, worse", list(itertools.combinations(BEST_TO_WORST, 2)),
                         ids=repr)
def test_sum_is_the_worse_value_in_either_order(better, worse):
    assert better + worse is worse and worse + better is worse


@pytest.mark.parametrize("value", BEST_TO_WORST, ids=repr)
def test_a_value_added_to_itself_stays_the_same(value):
    assert value + value is value


def test_text_form_is_the_upper_case_name():
    assert [str(value) for value in BEST_TO_WORST] == [
        "PASSED", "SKIPPED", "BLOCKED", "FAILED", "ERRORED", "ABORTED"]
    assert repr(Failed) == "Failed"


@pytest.mark.parametrize("other", [1, "failed", None], ids=["number", "text", "none"])
def test_only_result_values_add(other):
    with pytest.raises(TypeError):
        Passed + other
    with pytest.raises(TypeError):
        other + Passed


def test_values_never_change():
    with pytest.raises(AttributeError):
        Passed._rank = 9
    assert Passed + Failed is Failed
