"""Result: a result value with its mode."""
import pytest

from velmora.kelvo.exceptions.support_faults import MissingArgError, TypeMismatchError
from velmora.kelvo.testscript.result import Result


def test_new_result(xml):
    result = Result()
    assert (result.tag, result.attrs, result.value) == ("result", {"mode": "auto"}, "")
    assert xml(result) == '<result mode="auto" />'


@pytest.mark.parametrize("kwargs, expected", [
    ({"mode": "override", "value": "fail"}, '<result mode="override">fail</result>'),
    ({"value": "pass"}, '<result mode="auto">pass</result>'),
    ({"value": "PASSED"}, '<result mode="auto">PASSED</result>'),
    ({"value": None}, '<result mode="auto">None</result>'),
    ({"clienthost": "h", "pid": "1", "result": {}, "mode": "override", "value": "errored"},
     '<result mode="override">errored</result>'),
], ids=["override", "value-only", "case-kept", "none", "whole-request"])
def test_set_args(xml, kwargs, expected):
    result = Result()
    result.set_args(**kwargs)
    assert xml(result) == expected


@pytest.mark.parametrize("kwargs, error", [
    ({"mode": "override"}, MissingArgError),
    ({"mode": 1, "value": "pass"}, TypeMismatchError),
    ({"mode": "override", "value": ["pass"]}, TypeMismatchError),
], ids=["no-value", "mode-kind", "value-kind"])
def test_failed_set_args_changes_nothing(fails_unchanged, kwargs, error):
    result = Result()
    result.set_args(value="passed")
    fails_unchanged(result, kwargs, error)


def test_results_own_their_attributes():
    first, second = Result(), Result()
    first.set_args(mode="override", value="x")
    assert second.attrs == {"mode": "auto"}
