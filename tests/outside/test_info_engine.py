"""The info classes' set_args on the element engine: the members that a
class's rows compile into belong to the class, are freed with it, and stay
held while a call that Python code can reach runs on them; a caller's
subclass that gives its own setter or check is asked through them."""
import gc
import weakref

import pytest

from velmora.kelvo.exceptions.support_faults import TypeMismatchError
from velmora.kelvo.infoelement import InfoElement, field, stored
from velmora.kelvo.initinfo import InitInfo
from velmora.kelvo.testscript.trialoutcome import TrialOutcome


class Stamp:
    """A row's check, seen by weak reference: alive while some members hold it."""

    def __call__(self, element, name, value):
        return stored(element, name, value)


def declare(name, *rows):
    return type(name, (InfoElement,), {"_rows": rows})


def test_a_class_made_and_dropped_frees_its_members():
    checks = []
    for n in range(50):
        check = Stamp()
        cls = declare(f"Dropped{n}", field("a", key=str, apply=check))
        element = cls()
        element.set_args(a="x")
        assert element.a == "x"
        checks.append(weakref.ref(check))
        del cls, element, check
    gc.collect()
    assert [check for check in checks if check() is not None] == []


def test_members_dropped_by_a_check_stay_held_until_the_call_ends():
    def drop_members(element, name, value):
        # The class gives up its members while the engine runs on them.
        del type(element)._members
        gc.collect()
        return stored(element, name, value)

    cls = declare("Dropping", field("a", key=str, apply=drop_members), field("b", key=str))
    element = cls()
    element.set_args(a="x", b="y")
    assert (element.a, element.b) == ("x", "y")
    # The class now runs its base's members, which take no key.
    element.set_args(a="z")
    assert element.a == "x"


def refused(element, name, value):
    raise TypeMismatchError(int, type(value), name)


def test_a_failing_check_changes_nothing_that_an_earlier_row_planned():
    element = declare("Checked", field("a", key=str), field("b", key=str, apply=refused))()
    with pytest.raises(TypeMismatchError):
        element.set_args(a="x", b="y")
    assert element.a is None


class RecordingInfo(InitInfo):
    """A caller's subclass whose set_args records each call, then runs its base's."""

    def set_args(self, **fields):
        self.seen = getattr(self, "seen", []) + [fields]
        super().set_args(**fields)


class CheckingInfo(InitInfo):
    """A caller's subclass whose check refuses every call."""

    def check_args(self, **fields):
        raise ValueError("refused by the subclass")


def test_a_subclass_setter_runs_when_a_native_context_hands_it_values():
    testcase = TrialOutcome("tc1")
    testcase.initinfo = RecordingInfo()
    testcase.set_args(name="n")
    assert testcase.initinfo.seen == [{"name": "n"}]
    assert testcase.initinfo.name == "n"


def test_a_subclass_check_runs_when_a_native_context_hands_it_values():
    testcase = TrialOutcome("tc1")
    testcase.initinfo = CheckingInfo()
    with pytest.raises(ValueError, match="refused by the subclass"):
        testcase.set_args(name="n")
    assert testcase.initinfo.name == ""
