"""Empty lists, mappings and sub-elements that many elements share until one
writes: a shared value refuses every change, and an element's writes go to a
copy of its own that keeps the field's place."""
import copy

import pytest

from velmora.kelvo.runinfo import RunInfo
from velmora.kelvo.testscript.result import Result
from velmora.kelvo.testscript.trialsegment import TrialSegment
from velmora.kelvo.testscript.trialstage import TrialStage
from velmora.kelvo.toplevel.kelvonode import is_shared, owned, report_text, shared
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


def test_an_owned_field_is_the_elements_own_and_keeps_its_place():
    step, other = TrialStage(), TrialStage()
    assert is_shared(step.trialstages) and step.trialstages is other.trialstages
    names = list(vars(step))
    own = owned(step, "trialstages")
    own.append(TrialStage())
    assert owned(step, "trialstages") is own and type(own) is list
    assert list(vars(step)) == names and other.trialstages == []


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
