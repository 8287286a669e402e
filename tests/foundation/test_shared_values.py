"""Empty lists, mappings and sub-elements that many elements share: a shared
value refuses every change, and an element hands out a copy of its own, at
the field's place, as soon as the field is read from Python, so that every
caller changes that element's own values."""
import copy
import datetime as dt
import sys
import xml.etree.ElementTree as ET

import pytest

from velmora.kelvo.handlers import InfraHandlerSection, TavHandler
from velmora.kelvo.infra import Checkpoint
from velmora.kelvo.runinfo import RunInfo
from velmora.kelvo.testscript.childtrialoutcome import ChildTrialOutcome
from velmora.kelvo.testscript.coretrialoutcome import CoreTrialOutcome
from velmora.kelvo.testscript.result import Result
from velmora.kelvo.testscript.sharedpart import SharedPart
from velmora.kelvo.testscript.trialoutcome import TrialOutcome
from velmora.kelvo.testscript.trialsegment import TrialSegment
from velmora.kelvo.testscript.trialstage import TrialStage
from velmora.kelvo.toplevel.kelvonode import is_shared, report_text, shared
from velmora.kelvo.toplevel.plainroster import PlainRoster

CHANGES = {
    "list-append": (lambda: shared([]), lambda v: v.append(1)),
    "list-extend": (lambda: shared([]), lambda v: v.extend([1])),
    "list-add-in-place": (lambda: shared([]), lambda v: v.__iadd__([1])),
    "list-item": (lambda: shared([0]), lambda v: v.__setitem__(0, 1)),
    "mapping-item": (lambda: shared({"mode": "auto"}), lambda v: v.__setitem__("mode", "x")),
    "mapping-update": (lambda: shared({}), lambda v: v.update(mode="x")),
    "mapping-delete": (lambda: shared({"mode": "auto"}), lambda v: v.__delitem__("mode")),
    "roster-append": (lambda: shared(PlainRoster("comment")), lambda v: v.append("x")),
    "roster-field": (lambda: shared(PlainRoster("comment")), lambda v: setattr(v, "tag", "x")),
}


def state(value):
    if isinstance(value, PlainRoster):
        return value.tag, list(value.items)
    return repr(value)


@pytest.mark.parametrize("make, change", CHANGES.values(), ids=CHANGES.keys())
def test_a_shared_value_refuses_every_change_and_stays_as_it_was(make, change):
    value = make()
    before = state(value)
    with pytest.raises(TypeError, match="shared by many report elements"):
        change(value)
    assert state(value) == before


@pytest.fixture(autouse=True)
def fixed_clock(monkeypatch):
    """One moment for every element module, so that equal trees render alike."""
    moment = dt.datetime(2024, 5, 1, 10, 0, 0)
    for name, module in list(sys.modules.items()):
        if name.startswith("velmora.kelvo") and hasattr(module, "get_time"):
            monkeypatch.setattr(module, "get_time", lambda: moment)


# Every element class that starts with shared values, and a Python subclass
# of each; a field of any of them that starts shared is a case below.
def _with_subclasses(makers):
    cases = dict(makers)
    for name, (cls, args) in makers.items():
        subclass = type(f"Own{cls.__name__}", (cls,), {})
        cases[f"{name}-subclass"] = (subclass, args)
    return cases


ELEMENTS = _with_subclasses({
    "testcase": (TrialOutcome, ("tc1",)),
    "subtest": (ChildTrialOutcome, ("st1",)),
    "core-testcase": (CoreTrialOutcome, ()),
    "section": (TrialSegment, ("s1",)),
    "step": (TrialStage, ()),
    "shared-part": (SharedPart, ()),
    "result": (Result, ()),
    "run-info": (RunInfo, ()),
})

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
    return ITEMS.get(field, lambda: TrialStage())()


def add_in_place(element, field):
    items = getattr(element, field)
    items += [new_item(field)]
    setattr(element, field, items)


def list_changes(field):
    return {
        "append": lambda element: getattr(element, field).append(new_item(field)),
        "add-in-place": lambda element: add_in_place(element, field),
        "slice-set": lambda element: getattr(element, field).__setitem__(
            slice(None), [new_item(field)]),
    }


SUB_ELEMENT_CHANGES = {
    "XRef": lambda value: setattr(value, "file", "/t/x.tst"),
    "PlainRoster": lambda value: value.items.append("a note"),
}


def changes_of(field, value):
    if isinstance(value, list):
        return list_changes(field)
    if isinstance(value, dict):
        key = "mode" if field == "attrs" else "description"
        return {"item-set": lambda element: getattr(element, field).__setitem__(key, "override")}
    change = SUB_ELEMENT_CHANGES[type(value).__name__]
    return {"attribute-set": lambda element: change(getattr(element, field))}


def shared_field_cases():
    for element_name, (cls, args) in ELEMENTS.items():
        fields = [name for name, value in vars(cls(*args)).items() if is_shared(value)]
        assert fields, f"{element_name} starts with no shared field"
        for field in fields:
            for change_name, change in changes_of(field, getattr(cls(*args), field)).items():
                yield pytest.param(cls, args, field, change,
                                   id=f"{element_name}-{field}-{change_name}")


def renders(cls, field):
    """A testcase keeps `extra` for the xunit report, not for its own."""
    return not (field == "extra" and issubclass(cls, CoreTrialOutcome))


def dom_text(element):
    holder = ET.Element("holder")
    element.generate_dom(holder)
    return ET.tostring(holder)


def plain_copy(value):
    if isinstance(value, list):
        return list(value)
    if isinstance(value, dict):
        return dict(value)
    return copy.copy(value)


def with_plain_fields(element):
    """The element with a plain copy in place of every shared field: the
    reference that the element read from Python must match."""
    for name, value in vars(element).items():
        if is_shared(value):
            vars(element)[name] = plain_copy(value)
    return element


@pytest.mark.parametrize("cls, args, field, change", list(shared_field_cases()))
def test_a_field_read_from_python_is_the_elements_own(cls, args, field, change):
    changed, untouched, pristine = cls(*args), cls(*args), cls(*args)
    reference = with_plain_fields(cls(*args))
    order = list(vars(changed))
    shared_value = vars(untouched)[field]

    change(changed)
    change(reference)

    own = vars(changed)[field]
    assert not is_shared(own) and type(own) is type(vars(reference)[field])
    assert list(vars(changed)) == order
    assert vars(untouched)[field] is shared_value
    assert report_text(untouched) == report_text(pristine)
    assert report_text(changed) == report_text(reference)
    assert report_text(changed) != report_text(pristine) or not renders(cls, field)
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


def test_a_field_read_from_python_behaves_as_a_plain_value():
    step = TrialStage()
    steps, extra = step.trialstages, step.extra
    assert (type(steps), type(extra)) == (list, dict)
    assert (repr(steps), repr(extra), steps == [], extra == {}) == ("[]", "{}", True, True)
    assert copy.copy(steps) is not steps and copy.deepcopy(extra) is not extra
    duplicate = copy.deepcopy(step)
    duplicate.trialstages.append(TrialStage())
    assert step.trialstages == [] and len(duplicate.trialstages) == 1


# Each write through an element's own setter reaches that element only.
WRITES = {
    "run-info-comment": (RunInfo, lambda e: e.set_args(comment="c"),
                         lambda e: e.comments.items, ["c"]),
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


def test_a_copy_of_an_element_writes_apart_from_the_original():
    section = TrialSegment("setup")
    duplicate = copy.deepcopy(section)
    duplicate.set_args(checkpoint={"name": "cp"}, description="d")
    assert (section.checkpoints, section.extra) == ([], {})
    assert len(duplicate.checkpoints) == 1 and duplicate.extra == {"description": "d"}
