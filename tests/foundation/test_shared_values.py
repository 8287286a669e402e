"""Lists, mappings and sub-elements that elements start with: each element's
own. No route of Python code that changes one element's value reaches
another element, and an element behaves as a plain object whose fields are
its own values."""
import copy
import datetime as dt
import gc
import heapq
import inspect
import pickle
import sys
import threading
import xml.etree.ElementTree as ET
import xmlrpc.client
from unittest import mock

import pytest

from velmora.kelvo.handlers import InfraHandlerSection, TavHandler
from velmora.kelvo.infra import Checkpoint, LogFile
from velmora.kelvo.initinfo.id import Id
from velmora.kelvo.runinfo import RunInfo
from velmora.kelvo.testscript.childtrialoutcome import ChildTrialOutcome
from velmora.kelvo.testscript.coretrialoutcome import CoreTrialOutcome
from velmora.kelvo.testscript.result import Result
from velmora.kelvo.testscript.sharedpart import SharedPart
from velmora.kelvo.testscript.trialoutcome import TrialOutcome
from velmora.kelvo.testscript.trialsegment import TrialSegment
from velmora.kelvo.testscript.trialstage import TrialStage
from velmora.kelvo.toplevel.kelvonode import report_text


@pytest.fixture(autouse=True)
def fixed_clock(monkeypatch):
    """One moment for every element module, so that equal trees render alike."""
    moment = dt.datetime(2024, 5, 1, 10, 0, 0)
    for name, module in list(sys.modules.items()):
        if name.startswith("velmora.kelvo") and hasattr(module, "get_time"):
            monkeypatch.setattr(module, "get_time", lambda: moment)


# Element classes that start with lists, mappings and sub-elements, and a
# Python subclass of each (importable by name, so that it pickles as a plain class does).
BASES = {
    "testcase": (TrialOutcome, ("tc1",)),
    "subtest": (ChildTrialOutcome, ("st1",)),
    "core-testcase": (CoreTrialOutcome, ()),
    "section": (TrialSegment, ("s1",)),
    "step": (TrialStage, ()),
    "shared-part": (SharedPart, ()),
    "result": (Result, ()),
    "run-info": (RunInfo, ()),
}
ELEMENTS = dict(BASES)
for _name, (_cls, _args) in BASES.items():
    _subclass = type(f"Own{_cls.__name__}", (_cls,), {})
    globals()[_subclass.__name__] = _subclass
    ELEMENTS[f"{_name}-subclass"] = (_subclass, _args)

# What a caller appends to each list, as it would build a tree by hand.
ITEMS = {
    "sections": lambda: TrialSegment("s2"),
    "subtests": lambda: ChildTrialOutcome("st2"),
    "pretestcasehandlers": lambda: InfraHandlerSection("pretestcaseHandler", "pre"),
    "posttestcasehandlers": lambda: InfraHandlerSection("posttestcaseHandler", "post"),
    "trialoutcomehandlers": lambda: InfraHandlerSection("trialoutcomeHandler", "after"),
    "tavhandlers": TavHandler,
    "sharedparts": SharedPart,
    "checkpoints": lambda: Checkpoint(name="cp"),
}


def new_item(field):
    return ITEMS.get(field, TrialStage)()


def changeable_fields_of(cls, args):
    """The fields that a new element starts with a list, a mapping or a
    changeable sub-element in."""
    return [name for name, value in vars(cls(*args)).items()
            if isinstance(value, (list, dict)) or type(value).__name__ in SUB_ELEMENT_CHANGES]


def add_in_place(element, field):
    items = getattr(element, field)
    items += [new_item(field)]
    setattr(element, field, items)


# Changes of a field's value as Python code makes them: by its own methods
# and by the C-level API of its type, which a shared value would not refuse.
def list_changes(field):
    return {
        "append": lambda items: items.append(new_item(field)),
        "slice-set": lambda items: items.__setitem__(slice(None), [new_item(field)]),
        "list-init": lambda items: list.__init__(items, [new_item(field)]),
        "list-extend": lambda items: list.extend(items, [new_item(field)]),
        "heappush": lambda items: heapq.heappush(items, new_item(field)),
    }


def mapping_changes(field):
    key = "mode" if field == "attrs" else "description"
    return {
        "item-set": lambda mapping: mapping.__setitem__(key, "override"),
        "dict-update": lambda mapping: dict.update(mapping, {key: "override"}),
        "dict-init": lambda mapping: dict.__init__(mapping, {key: "override"}),
    }


SUB_ELEMENT_CHANGES = {
    "XRef": {"attribute-set": lambda value: setattr(value, "file", "/t/x.tst"),
             "object-setattr": lambda value: object.__setattr__(value, "line", "7")},
    "PlainRoster": {"items-append": lambda value: value.items.append("a note"),
                    "items-init": lambda value: list.__init__(value.items, ["a note"])},
}


def changes_of(field, value):
    if isinstance(value, list):
        return list_changes(field)
    if isinstance(value, dict):
        return mapping_changes(field)
    return SUB_ELEMENT_CHANGES[type(value).__name__]


# Every way Python code reaches a field's value.
ROUTES = {
    "getattr": getattr,
    "object-getattribute": object.__getattribute__,
    "vars": lambda element, field: vars(element)[field],
    "dunder-dict": lambda element, field: object.__getattribute__(element, "__dict__")[field],
    "getstate": lambda element, field: element.__getstate__()[field],
    "reduce-ex": lambda element, field: element.__reduce_ex__(2)[2][field],
    "inspect": lambda element, field: dict(inspect.getmembers(element))[field],
}


def route_cases():
    for element_name, (cls, args) in ELEMENTS.items():
        for field in changeable_fields_of(cls, args):
            changes = changes_of(field, getattr(cls(*args), field))
            for route_name, route in ROUTES.items():
                for change_name, change in changes.items():
                    yield pytest.param(cls, args, field, route, change,
                                       id=f"{element_name}-{field}-{route_name}-{change_name}")


def renders(cls, field):
    """A testcase keeps `extra` for the xunit report, not for its own."""
    return not (field == "extra" and issubclass(cls, CoreTrialOutcome))


def dom_text(element):
    holder = ET.Element("holder")
    element.generate_dom(holder)
    return ET.tostring(holder)


@pytest.mark.parametrize("cls, args, field, route, change", list(route_cases()))
def test_a_change_by_any_route_reaches_only_its_element(cls, args, field, route, change):
    sibling, changed, reference = cls(*args), cls(*args), cls(*args)
    before = report_text(cls(*args))
    order = list(vars(cls(*args)))

    change(route(changed, field))
    change(vars(reference)[field])  # a plain own value, as a plain object holds

    assert list(vars(changed)) == order
    assert report_text(sibling) == before and report_text(cls(*args)) == before
    assert report_text(changed) == report_text(reference)
    assert report_text(changed) != before or not renders(cls, field)
    assert dom_text(changed) == dom_text(reference)


def test_a_field_of_a_sub_element_is_that_sub_elements_own():
    case, other = TrialOutcome("tc1"), TrialOutcome("tc2")
    case.result.attrs["mode"] = "override"
    section = TrialSegment("s1")
    case.sections.append(section)
    section.xref.file = "/t/x.tst"
    text = report_text(case)
    assert '<result mode="override"/>' in text and "<file>/t/x.tst</file>" in text
    assert other.result.attrs == {"mode": "auto"} and TrialSegment("s2").xref.file == ""


def test_every_field_reads_as_a_plain_value():
    step = TrialStage()
    steps, extra = step.trialstages, step.extra
    assert (type(steps), type(extra)) == (list, dict)
    assert (repr(steps), repr(extra), steps == [], extra == {}) == ("[]", "{}", True, True)
    assert step.trialstages is steps and vars(step)["extra"] is extra


# Each write through an element's own setter reaches that element only.
WRITES = {
    "run-info-comment": (RunInfo, lambda e: e.set_args(comment="c"),
                         lambda e: e.comments, ("c",)),
    "run-info-error": (RunInfo, lambda e: e.set_args(error={"cause": "script"}),
                       lambda e: len(e.errors), 1),
    "result-mode": (Result, lambda e: e.set_args(mode="override", value="passed"),
                    lambda e: e.attrs, {"mode": "override"}),
    "step-description": (TrialStage, lambda e: e.set_args(description="d"),
                         lambda e: e.extra, {"description": "d"}),
    "section-checkpoint": (lambda: TrialSegment("setup"),
                           lambda e: e.set_args(checkpoint={"name": "cp"}),
                           lambda e: len(e.checkpoints), 1),
    "section-step": (lambda: TrialSegment("setup"),
                     lambda e: e.add_trialstage(id="1", name="n"),
                     lambda e: len(e.trialstages), 1),
}


@pytest.mark.parametrize("make, write, read, expected", WRITES.values(), ids=WRITES.keys())
def test_a_write_reaches_only_the_element_written(make, write, read, expected):
    written, untouched, pristine = make(), make(), make()
    write(written)
    assert read(written) == expected
    assert read(untouched) == read(pristine) and report_text(untouched) == report_text(pristine)


def element_field_cases():
    for element_name, (cls, args) in ELEMENTS.items():
        for field in changeable_fields_of(cls, args):
            yield pytest.param(cls, args, field, id=f"{element_name}-{field}")


@pytest.mark.parametrize("cls, args, field", list(element_field_cases()))
def test_a_shallow_copy_shares_each_field_as_a_plain_objects_copy_does(cls, args, field):
    original = cls(*args)
    duplicate = copy.copy(original)
    assert getattr(duplicate, field) is getattr(original, field)
    deep = copy.deepcopy(original)
    assert getattr(deep, field) is not getattr(original, field)
    assert report_text(deep) == report_text(original)


CHANGEABLE = {cls: changeable_fields_of(cls, args) for cls, args in ELEMENTS.values()}
# The elements that start with something to change.
WITH_CHANGEABLE = {name: case for name, case in ELEMENTS.items() if CHANGEABLE[case[0]]}


def grow(value, field):
    """Adds to a field's value what no change above adds."""
    if isinstance(value, list):
        value.append(new_item(field))
    elif isinstance(value, dict):
        value["again"] = "yes"
    else:
        value.tag = "again"


def changed_in_place(element):
    """The element with every field that starts changeable changed."""
    for field in CHANGEABLE[type(element)]:
        value = getattr(element, field)
        next(iter(changes_of(field, value).values()))(value)
    return element


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("state", ["new", "changed"])
@pytest.mark.parametrize("cls, args", WITH_CHANGEABLE.values(), ids=WITH_CHANGEABLE.keys())
def test_a_pickled_element_comes_back_alike_and_changeable(cls, args, state, protocol):
    element = cls(*args) if state == "new" else changed_in_place(cls(*args))
    text = report_text(element)
    back = pickle.loads(pickle.dumps(element, protocol))
    assert type(back) is cls and report_text(back) == text
    for field in CHANGEABLE[cls]:
        grow(getattr(back, field), field)
    assert report_text(back) != text and report_text(element) == text


def test_an_element_marshals_as_a_struct_of_its_fields():
    (struct,), _ = xmlrpc.client.loads(xmlrpc.client.dumps((Result(),), allow_none=True))
    assert struct == {"tag": "result", "attrs": {"mode": "auto"}, "value": ""}
    (step,), _ = xmlrpc.client.loads(xmlrpc.client.dumps((TrialStage(),), allow_none=True))
    assert step["trialstages"] == [] and step["extra"] == {} and step["xref"]["file"] == ""


CONTEXTS = {name: case for name, case in BASES.items() if name not in ("result", "run-info")}


def own_reads_subclass(cls):
    return type("Reads", (cls,), {
        "__getattribute__": lambda self, name: object.__getattribute__(self, name)})


def subclass_cases():
    for name, (cls, args) in CONTEXTS.items():
        for field in changeable_fields_of(cls, args):
            slotted = type("Slotted", (cls,), {"__slots__": (field,)})
            for kind, subclass in (("slots", slotted), ("getattribute", own_reads_subclass(cls))):
                yield pytest.param(subclass, args, field, id=f"{name}-{field}-{kind}")


@pytest.mark.parametrize("cls, args, field", list(subclass_cases()))
def test_a_subclass_with_its_own_reading_gets_own_values(cls, args, field):
    sibling, element = cls(*args), cls(*args)
    before = report_text(sibling)
    value = object.__getattribute__(element, field)
    assert value is getattr(element, field)
    next(iter(changes_of(field, value).values()))(value)
    assert report_text(sibling) == before and report_text(cls(*args)) == before
    assert getattr(element, field) is value and getattr(sibling, field) is not value


def test_a_subclass_that_skips_the_constructor_reads_class_defaults():
    bare_result = type("BareResult", (Result,), {"__init__": lambda self: None})()
    assert bare_result.attrs is None and bare_result.get_attrs() is None
    bare_section = type("BareSection", (TrialSegment,), {"__init__": lambda self: None})()
    with pytest.raises(AttributeError, match="checkpoints"):
        bare_section.checkpoints


class AppendsWhenCollected:
    """Garbage in a reference cycle whose finalizer appends to a step. Its
    cycle goes through a list, whose allocation leaves the collector one
    allocation short of its threshold of 1: the next allocation (the step's
    own list, made on the first read) collects it."""

    def __init__(self, step):
        self.step, self.cycle = step, [self]

    def __del__(self):
        self.step.trialstages.append("finalizer")


def test_first_reads_from_threads_and_finalizers_lose_no_append():
    steps = [TrialStage() for _ in range(300)]
    start = threading.Barrier(4)

    def append_to_all(mark):
        start.wait()
        for step in steps:
            step.trialstages.append(mark)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=append_to_all, args=(n,)) for n in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert all(sorted(step.trialstages) == [0, 1, 2, 3] for step in steps)

    # A collection while the own list is made runs a finalizer that reads
    # the same field first (on interpreters that collect inside allocations).
    step = TrialStage()
    gc.collect()
    threshold = gc.get_threshold()
    gc.set_threshold(1)
    try:
        AppendsWhenCollected(step)
        step.trialstages.append("reader")
    finally:
        gc.set_threshold(*threshold)
    gc.collect()
    assert sorted(step.trialstages) == ["finalizer", "reader"]


# The hidden classes whose instance dicts become the `attrs` of new elements
# (sharing their table of keys), with a key that each sets.
CARRIERS = {"Result": (Result, "_ModeCarrier", "mode"), "LogFile": (LogFile, "_SpanCarrier", "begin"),
            "Id": (Id, "_NameCarrier", "name")}


def subclass_named(name):
    (found,) = [cls for cls in object.__subclasses__() if cls.__name__ == name]
    return found


@pytest.mark.parametrize("cls, carrier, key", CARRIERS.values(), ids=CARRIERS.keys())
def test_a_carrier_class_given_a_descriptor_shares_no_attrs(cls, carrier, key):
    """A data descriptor on the carrier class makes every carrier's dict one
    dict of its own: the elements still get attrs of their own."""
    cls()  # the carrier class is made with the first element
    shared = {}

    class Swaps:
        def __get__(self, instance, owner=None):
            return shared.get(key)

        def __set__(self, instance, value):
            shared[key] = value
            object.__setattr__(instance, "__dict__", shared)

    with mock.patch.object(subclass_named(carrier), key, Swaps(), create=True):
        first, second = cls(), cls()
    first.attrs[key] = "changed"
    assert second.attrs == cls().attrs and second.attrs[key] != "changed"
