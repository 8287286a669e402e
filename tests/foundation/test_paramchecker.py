"""ParamChecker.validate: mandatory rows, kinds, options, keys, restricted mode."""
import pytest

from velmora.kelvo.exceptions.support_faults import (
    DictInvalidKeyError, DictMissingMandatoryKeyError, InvalidArgumentError, MissingArgError,
    StrInvalidOptionError, TypeMismatchError)
from velmora.kelvo.utils.paramchecker import ParamChecker

PASSES = [
    ([("mode", 0, str)], {}),
    ([("mode", 0, str)], {"mode": None}),
    ([("value", 1, str)], {"value": None}),
    ([("begin", 0, [int, str])], {"begin": 12}),
    ([("begin", 0, [int, str])], {"begin": "12"}),
    ([("begin", 0, [int, str])], {"begin": True}),
    ([("x", 1, "ANY", ["a"])], {"x": "outside"}),
    ([("x", 0, "*")], {"x": object()}),
    ([("cause", 1, str, ["script", "device", "info"])], {"cause": "device"}),
    ([("d", 0, dict, ["a", "b"])], {"d": {"a": 1, "b": 2}}),
    ([("d", 0, dict, ["a", "b"])], {"d": {"a": 5}}),
    ([("n", 0, int, ["1", "2"])], {"n": 7}),
    ([("a", 0, str), ("b", 0, str)], {"a": "1", "x": 2}),
    ([], {"anything": 1}),
]


@pytest.mark.parametrize("table, kwargs", PASSES, ids=[
    "absent-optional", "none-optional", "none-mandatory", "int-in-list", "text-in-list",
    "bool-is-int", "any-skips-options", "star", "valid-option", "valid-keys", "values-unchecked",
    "options-only-for-text", "undeclared-passes", "empty-table"])
def test_passes(table, kwargs):
    assert ParamChecker.validate(table, **kwargs) is None


FAILURES = [
    ([("mode", 0, str)], {"mode": 5}, TypeMismatchError, (str, int, "mode")),
    ([("value", 1, str)], {}, MissingArgError, ("value",)),
    ([("x", 1, "ANY")], {}, MissingArgError, ("x",)),
    ([("begin", 0, [int, str])], {"begin": 1.5}, TypeMismatchError, ([int, str], float, "begin")),
    ([("x", 0, [])], {"x": 0}, TypeMismatchError, ([], int, "x")),
    ([("flag", 0, bool)], {"flag": 1}, TypeMismatchError, (bool, int, "flag")),
    ([("cause", 1, str, ["script", "device", "info"])], {"cause": "Device"},
     StrInvalidOptionError, ("Device", "cause", ["script", "device", "info"])),
    ([("d", 0, dict, ["a", "b"])], {"d": {"a": 1, "c": 2}},
     DictInvalidKeyError, ("c", "d", ["a", "b"])),
    ([("d", 0, dict, None, ["a"])], {"d": {"b": 1}},
     DictMissingMandatoryKeyError, ("a", "d", ["a"])),
    ([("d", 0, dict, None, ["a"])], {"d": {}}, DictMissingMandatoryKeyError, ("a", "d", ["a"])),
    ([("d", 0, dict, ["a", "b"], ["b"])], {"d": {"a": 1, "c": 2}},
     DictInvalidKeyError, ("c", "d", ["a", "b"])),
    ([("a", 1, str), ("b", 1, str)], {}, MissingArgError, ("a",)),
]


@pytest.mark.parametrize("table, kwargs, error, args", FAILURES, ids=[
    "wrong-kind", "missing-mandatory", "missing-any", "kinds-list-reported-whole",
    "empty-kinds-list", "int-is-no-bool", "option-case-counts", "invalid-key",
    "missing-key", "missing-key-empty", "invalid-before-missing-key", "earlier-row-first"])
def test_failures(table, kwargs, error, args):
    with pytest.raises(error) as raised:
        ParamChecker.validate(table, **kwargs)
    assert raised.value.args == args


@pytest.mark.parametrize("table, kwargs", [
    ([(["x"], 0, str), ("m", 0, str)], {"m": 3}),
    ([(["x"], 1, str)], {}),
    ([("d", 0, dict, None, [["k"]]), ("m", 1, str)], {"d": {"a": 1}}),
], ids=["row-name", "mandatory-row-name", "mandatory-key"])
def test_unhashable_name_in_a_table_fails_with_its_own_error_at_its_row(table, kwargs):
    with pytest.raises(TypeError, match="unhashable"):
        ParamChecker.validate(table, **kwargs)


class Text(str):
    """A flag that is text of a class of its own."""


def fails_only_if(failing, error, check):
    """Runs `check`, which must raise `error` when `failing` and pass otherwise."""
    if failing:
        pytest.raises(error, check)
    else:
        check()


@pytest.mark.parametrize("flag, mandatory", [
    ("m", True), ("1", True), (1, True), (True, True), (1.0, True), (Text("m"), True),
    (0, False), ("0", False), ("o", False), ("M", False), (None, False), (False, False),
    (2**70, False), (2**64 + 1, False),
], ids=repr)
def test_mandatory_flags(flag, mandatory):
    fails_only_if(mandatory, MissingArgError, lambda: ParamChecker.validate([("a", flag, str)]))


def test_restricted_mode_checks_names_after_every_row():
    table = [("a", 0, str), ("b", 0, str)]
    with pytest.raises(InvalidArgumentError) as raised:
        ParamChecker.validate(table, True, a="1", x=2)
    assert raised.value.args == ("x", ["a", "b"])
    with pytest.raises(TypeMismatchError):
        ParamChecker.validate(table, True, a=1, x=2)
    with pytest.raises(InvalidArgumentError):
        ParamChecker.validate([], True, anything=1)


@pytest.mark.parametrize("switch, on", [(True, True), (1, True), ("yes", True), (0, False),
                                        ("", False), (None, False)])
def test_restricted_switch_is_taken_by_its_truth(switch, on):
    fails_only_if(on, InvalidArgumentError,
                  lambda: ParamChecker.validate([("a", 0, str)], switch, x=1))


def test_table_and_switch_are_positional_so_every_keyword_is_data():
    table = [("restrict", 0, str), ("args_def", 0, str)]
    ParamChecker.validate(table, restrict="yes", args_def="also data")
    with pytest.raises(TypeMismatchError):
        ParamChecker.validate(table, restrict=True)


def test_validate_changes_nothing():
    table = [("d", 0, dict, ["a"])]
    kwargs = {"d": {"a": 1}}
    ParamChecker.validate(table, **kwargs)
    assert table == [("d", 0, dict, ["a"])] and kwargs == {"d": {"a": 1}}


class FickleName(str):
    """A row name equal to its key on the first comparison only."""

    def __init__(self, text):
        self.compared = 0

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        self.compared += 1
        return self.compared == 1 and str.__eq__(self, other)


@pytest.mark.parametrize("flag", ["m", "o"])
def test_row_name_whose_equality_changes_is_looked_up_once(flag):
    name = FickleName("name")
    # A copy of the key, so that the lookup has to compare.
    kwargs = {"".join(["na", "me"]): 5}
    with pytest.raises(TypeMismatchError):
        ParamChecker.validate([(name, flag, str)], **kwargs)
