"""Named value entries and abort entries."""
import datetime as dt

import pytest

from velmora.kelvo.exceptions.support_faults import TypeMismatchError
from velmora.kelvo.raskel.raskelfields import RaskelAttribute
from velmora.kelvo.runinfo import abort
from velmora.kelvo.runinfo.abort import Abort
from velmora.kelvo.runinfo.customentry import CustomEntry
from velmora.kelvo.testscript import planhalt
from velmora.kelvo.testscript.planhalt import PlanHalt
from velmora.kelvo.testsuite.messageenclosure import MessageEnclosure
from velmora.kelvo.testsuite.suitehalt import SuiteHalt
from velmora.kelvo.toplevel import kelvonode

T0 = dt.datetime(2024, 3, 5, 14, 7, 9, 250000)
T1 = dt.datetime(2024, 3, 5, 14, 9, 1, 750000)

NAMED = pytest.mark.parametrize("cls, tag", [(CustomEntry, "customEntry"),
                                             (RaskelAttribute, "attribute")],
                                ids=["custom-entry", "raskel-attribute"])


@NAMED
@pytest.mark.parametrize("kwargs, expected", [
    ({}, '<{tag} name="" />'),
    ({"attrs": {"name": "build", "other": "dropped"}, "value": 42}, '<{tag} name="build">42</{tag}>'),
    ({"attrs": {"other": "x"}, "value": None}, '<{tag} name="">None</{tag}>'),
    ({"name": "ignored", "tag": "ignored"}, '<{tag} name="" />'),
], ids=["new", "name-from-attrs", "attrs-without-name", "other-names"])
def test_named_entry_constructor(xml, cls, tag, kwargs, expected):
    entry = cls(**kwargs)
    assert xml(entry) == expected.format(tag=tag)
    assert entry.attrs is not kwargs.get("attrs")


@NAMED
@pytest.mark.parametrize("kwargs, expected", [
    ({"name": "n2"}, '<{tag} name="n2">v</{tag}>'),
    ({"value": "v2", "clienthost": "h"}, '<{tag} name="n">v2</{tag}>'),
    ({"value": None}, '<{tag} name="n">None</{tag}>'),
], ids=["name-only", "value-only", "value-none"])
def test_named_entry_set_args(xml, cls, tag, kwargs, expected):
    entry = cls(attrs={"name": "n"}, value="v")
    entry.set_args(**kwargs)
    assert xml(entry) == expected.format(tag=tag)


@NAMED
@pytest.mark.parametrize("kwargs", [{"name": "n2", "value": 1}, {"name": 2}],
                         ids=["value-kind", "name-kind"])
def test_named_entry_failed_set_args_changes_nothing(fails_unchanged, cls, tag, kwargs):
    fails_unchanged(cls(attrs={"name": "n"}, value="v"), kwargs, TypeMismatchError)


def test_message_enclosure_writes_its_location_as_text(xml):
    enclosure = MessageEnclosure()
    assert xml(enclosure) == "<messageEnclosure />"
    enclosure.location = "/logs/extra.txt"
    assert xml(enclosure) == "<messageEnclosure>/logs/extra.txt</messageEnclosure>"
    assert not hasattr(enclosure, "set_args")


def test_abort_is_stamped_then_restamped_on_first_fill(clock, xml):
    clock(abort, kelvonode).extend([T0, T1])
    entry = Abort(condition=None, starttime="ignored")
    assert entry.starttime == T0 and not entry.isstarted()
    assert xml(entry) == "<abort><starttime>2024-03-05T14:07:09</starttime><abortfile /></abort>"
    entry.set_args()
    assert entry.starttime == T1.replace(microsecond=0) and entry.isstarted()
    entry.set_args(condition=5, abortfile=None)  # unchecked; the clock is empty now
    assert xml(entry) == (
        "<abort><starttime>2024-03-05T14:09:01</starttime><condition>5</condition></abort>")


def test_abort_started_elsewhere_keeps_its_time(clock):
    clock(abort).append(T0)
    entry = Abort()
    entry._isstarted = True
    entry.set_args(condition="user")
    assert (entry.starttime, entry.condition) == (T0, "user")


@pytest.mark.parametrize("flag, starttime", [(1, T0), (0, T1.replace(microsecond=0))],
                         ids=["one", "zero"])
def test_abort_fill_tests_the_started_flag_by_its_truth(clock, flag, starttime):
    clock(abort, kelvonode).extend([T0, T1])
    entry = Abort()
    entry._isstarted = flag
    assert entry.isstarted() == flag
    entry.set_args(condition="user")
    assert entry.starttime == starttime


@pytest.mark.parametrize("args, expected", [
    ((), "<abort><time>2024-03-05T14:07:09</time><abortfile /></abort>"),
    (("run.abort",), "<abort><time>2024-03-05T14:07:09</time><abortfile>run.abort</abortfile></abort>"),
    ((None,), "<abort><time>2024-03-05T14:07:09</time></abort>"),
], ids=["new", "abort-file", "none"])
def test_plan_halt(clock, xml, args, expected):
    clock(planhalt).append(T0)
    halt = PlanHalt(*args)
    assert halt.time == T0 and xml(halt) == expected


@pytest.mark.parametrize("kwargs, expected", [
    ({}, "<abort><time /><type /></abort>"),
    ({"time": "Tue Mar  5 14:07:09 2024", "type": "15", "clienthost": "h"},
     "<abort><time>Tue Mar  5 14:07:09 2024</time><type>15</type></abort>"),
    ({"time": None}, "<abort><type /></abort>"),
], ids=["nothing", "filled", "time-none"])
def test_suite_halt_set_args(xml, kwargs, expected):
    halt = SuiteHalt()
    halt.set_args(**kwargs)
    assert xml(halt) == expected


def test_suite_halt_failed_set_args_changes_nothing(fails_unchanged):
    fails_unchanged(SuiteHalt(), {"time": "now", "type": 15}, TypeMismatchError)


@pytest.mark.parametrize("make", [
    lambda: PlanHalt("a", "b"), lambda: PlanHalt(abortfile="a", other=1), lambda: SuiteHalt(1),
    lambda: MessageEnclosure(location="x"), lambda: CustomEntry("name"),
], ids=["planhalt-two", "planhalt-keyword", "suitehalt", "enclosure", "custom-entry-positional"])
def test_constructors_refuse_other_arguments(make):
    with pytest.raises(TypeError):
        make()
