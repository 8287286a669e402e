"""SharedPart and TrialStage: XML shapes, setters, step containers, nested steps."""
import xml.dom.minidom
import xml.etree.ElementTree as ET

import pytest

from velmora.kelvo.exceptions.support_faults import MissingArgError, TypeMismatchError
from velmora.kelvo.testscript.sharedpart import SharedPart
from velmora.kelvo.testscript.trialsegment import TrialSegment
from velmora.kelvo.testscript.trialstage import TrialStage
from velmora.kelvo.toplevel.kelvonode import report_text

CONTAINERS = pytest.mark.parametrize("container", [TrialSegment, SharedPart, TrialStage],
                                     ids=["section", "sharedpart", "step"])

NEW_PART = ["starttime", "xref", "id", "name", "description", "logfile", "runinfo", "result",
            "stoptime", "runtime", "extra"]
NEW_STEP = ["name", "id", "index", "description", "continue_", "starttime", "xref", "logfile",
            "runinfo", "result", "stoptime", "extra"]


# --- Step containers: sections, shared parts and steps ----------------------

@CONTAINERS
@pytest.mark.parametrize("fields, error", [
    ({"id": "s1"}, MissingArgError),
    ({"name": "first"}, MissingArgError),
    ({"id": 1, "name": "first"}, TypeMismatchError),
    ({"id": "s1", "name": "first", "continue_": 1}, TypeMismatchError),
], ids=["no-name", "no-id", "id-not-text", "step-refuses-its-fields"])
def test_failed_add_trialstage_appends_nothing(container, fields, error):
    holder = container()
    with pytest.raises(error):
        holder.add_trialstage(**fields)
    assert holder.trialstages == []


@CONTAINERS
def test_add_trialstage_applies_the_request(container):
    holder = container()
    holder.add_trialstage(id="s0", name="zero")
    step = holder.add_trialstage(id="s1", name="first", index="2", clienthost="h", pid=3)
    assert (step.id, step.name, step.description, step.index) == ("s1", "first", "first", "2")
    assert holder.trialstages[-1] is step and step.get_parent() is None


@CONTAINERS
def test_get_trialstage_finds_the_first_own_step(container):
    holder = container()
    assert holder.get_trialstage("s1") is None
    first = holder.add_trialstage(id="s1", name="a")
    holder.add_trialstage(id="s1", name="b")
    first.add_trialstage(id="inner", name="c")
    assert holder.get_trialstage("s1") is first
    assert holder.get_trialstage("inner") is None


def test_step_ids_compare_by_plain_equality():
    step = TrialStage()
    step.add_trialstage(id="1", name="one")
    assert step.get_trialstage(1) is None and step.get_trialstage("1") is not None


# --- SharedPart ---------------------------------------------------------------

def new_part(name="p1"):
    return TrialSegment("commonSetup").add_sharedpart(name=name)


def with_args(element, **fields):
    """`element` after its set_args(**fields)."""
    element.set_args(**fields)
    return element


def test_new_shared_part_renders_fields_in_order(clock, dom, tags):
    part = new_part()
    assert tags(part) == NEW_PART
    rendered = dom(part)
    assert rendered.tag == "subSection" and rendered.attrib == {}
    assert [rendered.find(t).text for t in ("name", "description", "runtime", "extra")] == [
        "p1", "", "0:00:07.650000", "{}"]
    assert rendered.find("id").get("name") == "p1"


def test_steps_render_between_runtime_and_extra(tags):
    part = new_part()
    part.add_trialstage(id="s1", name="a")
    part.add_trialstage(id="s2", name="b")
    assert tags(part)[-4:] == ["runtime", "step", "step", "extra"]


def test_class_constant_and_unchecked_tag(dom):
    assert SharedPart.valid_parents == ["commonSetup", "commonModify", "commonVerify",
                                        "commonCleanup"]
    assert dom(SharedPart("odd")).tag == "odd"


PART_SET_ARGS = [
    ({"description": None}, lambda p: p.description, ""),
    ({"description": ""}, lambda p: p.description, ""),
    ({"name": "other"}, lambda p: (p.name, repr(p)),
     ("other", "SubSection(id='p1', name='other')")),
    ({"unpause": 3}, lambda p: p.name, "p1"),
    ({"unpause": "3"}, lambda p: p.name, "p1"),
    ({"extra": {"module": "m"}}, lambda p: (p.extra, p.module), ({"module": "m"}, "m")),
    ({"logfile": {"filepath": "/l/c.log", "begin": 10}, "xref": {"file": "t.py"}},
     lambda p: (p.logfile.filepath, p.logfile.attrs["begin"], p.path), ("/l/c.log", 10, "t.py")),
    ({"id": {"variance": "v2"}}, lambda p: p.id.variance, "v2"),
    ({"result": {"value": "passed", "mode": "override"}},
     lambda p: (p.result.value, p.result.attrs["mode"]), ("passed", "override")),
]


@pytest.mark.parametrize("fields, read, expected", PART_SET_ARGS, ids=[
    "none-description", "empty-description", "name-not-id", "unpause-int", "unpause-text",
    "extra", "logfile-and-xref", "id-struct", "result-struct"])
def test_shared_part_set_args(fields, read, expected):
    assert read(with_args(new_part(), **fields)) == expected


def test_none_name_writes_no_name(tags):
    assert "name" not in tags(with_args(new_part(), name=None))


def test_extra_is_replaced_not_merged():
    part = new_part()
    part.set_args(extra={"module": "m"})
    part.set_args(extra={"other": 1})
    assert part.extra == {"other": 1} and part.module == ""


@pytest.mark.parametrize("fields", [
    {},
    {"diag": "d", "clienthost": "h", "name": "p1"},
], ids=["nothing", "whole-set"])
def test_run_information_gets_the_whole_set(fields, recorder):
    part = new_part()
    part.runinfo = recorder
    part.set_args(**fields)
    assert part.runinfo.calls == [fields]


@pytest.mark.parametrize("fields, error", [
    ({"unpause": 1.5}, TypeMismatchError),
    ({"name": 5}, TypeMismatchError),
    ({"description": "d", "logfile": None}, TypeMismatchError),
    ({"name": "n", "result": {"mode": "override"}}, MissingArgError),
    ({"name": "n", "result": "passed"}, TypeMismatchError),
    ({"xref": {"file": "t.py"}, "id": "p2"}, TypeMismatchError),
    ({"customEntry": 5, "result": {"mode": "override"}}, TypeMismatchError),
], ids=["unpause-float", "name-not-text", "none-logfile", "result-without-value",
        "result-not-mapping", "id-not-mapping", "run-information-fails-before-result"])
def test_failed_shared_part_set_args_changes_nothing(fields, error, fails_unchanged):
    fails_unchanged(new_part(), fields, error)


# --- TrialStage ---------------------------------------------------------------

def test_new_step_renders_fields_in_order(clock, dom, tags):
    step = TrialStage()
    assert tags(step) == NEW_STEP
    rendered = dom(step)
    assert rendered.tag == "step" and rendered.attrib == {}
    assert [rendered.find(t).text for t in ("name", "id", "index", "description", "continue_",
                                            "starttime", "stoptime", "extra")] == [
        "step", "step1", "0", "", "0", "2024-05-01T10:00:00", "2024-05-01T10:00:07", "{}"]
    step.stop()
    assert tags(step)[-2:] == ["runtime", "extra"]


@pytest.mark.parametrize("tag, name", [("step", "step"), ("section", "section"), (None, None)],
                         ids=["step", "refused-kind", "none"])
def test_step_kind_and_name(tag, name):
    step = TrialStage(tag)
    assert (step.tag, step.name) == ("step", name)


def step_view(step):
    return step.name, step.description, step.extra


STEP_SET_ARGS = [
    ({"name": "Configure"}, step_view, ("Configure", "Configure", {})),
    ({"description": "Check"}, step_view, ("step", "", {"description": "Check"})),
    ({"description": ""}, step_view, ("step", "", {"description": ""})),
    ({"xref": {"file": "a.py", "line": 12}}, lambda s: (s.xref.file, s.xref.line, s.extra),
     ("a.py", 12, {"line": "a.py"})),
    ({"xref": {"file": "a.py"}, "extra": {"k": 1}, "description": "d"}, lambda s: s.extra,
     {"k": 1, "description": "d"}),
    ({"id": "s9", "index": "4", "continue_": True}, lambda s: (s.id, s.index, s.continue_),
     ("s9", "4", True)),
    ({"logfile": {"filepath": "/l/c.log"}, "result": {"value": "failed"}},
     lambda s: (s.logfile.filepath, s.result.value), ("/l/c.log", "failed")),
    ({"clienthost": "h", "pid": 1, "logfilepath": "/l.log"}, step_view, ("step", "", {})),
]


@pytest.mark.parametrize("fields, read, expected", STEP_SET_ARGS, ids=[
    "name-is-description", "description-into-extra", "empty-description", "xref-file-as-line",
    "extra-replaces-line", "plain-fields", "sub-structs", "request-keys-ignored"])
def test_step_set_args(fields, read, expected):
    assert read(with_args(TrialStage(), **fields)) == expected


def test_continue_renders_as_digit(dom):
    assert dom(with_args(TrialStage(), continue_=True)).find("continue_").text == "1"


def test_set_args_takes_named_values_only():
    with pytest.raises(TypeError):
        TrialStage().set_args({"name": "n"})


@pytest.mark.parametrize("fields, error", [
    ({"continue_": 1}, TypeMismatchError),
    ({"id": 5}, TypeMismatchError),
    ({"xref": "a.py"}, TypeMismatchError),
    ({"name": "n", "result": {"mode": "override"}}, MissingArgError),
    ({"name": "n", "xref": {"file": "a.py", "line": "12"}}, TypeMismatchError),
    ({"name": "n", "result": None}, TypeMismatchError),
    ({"extra": None, "description": "d"}, TypeMismatchError),
], ids=["continue-not-bool", "id-not-text", "xref-not-mapping", "result-without-value",
        "xref-line-not-int", "none-result", "description-without-mapping"])
def test_failed_step_set_args_changes_nothing(fields, error, fails_unchanged):
    fails_unchanged(TrialStage(), fields, error)


def test_step_reports_its_extra_before_later_failures(fails_unchanged):
    step = TrialStage()
    step.set_args(extra=None)
    fails_unchanged(step, {"xref": {"file": "a.py"}, "result": {"mode": "auto"}},
                    TypeMismatchError)


def test_nested_step_renders_last(dom, tags):
    step = TrialStage()
    step.add_trialstage(id="s2", name="inner")
    step.stop()
    assert tags(step)[-4:] == ["stoptime", "runtime", "extra", "step"]
    assert dom(step).find("step/name").text == "inner"


class OwnShapeStep(TrialStage):
    def generate_dom(self, parent):
        ET.SubElement(parent, "ownstep").text = self.id


def test_nested_step_with_own_rendering_uses_it(dom):
    step = TrialStage()
    nested = OwnShapeStep()
    nested.id = "x"
    step.trialstages.extend([nested, TrialStage()])
    assert [(e.tag, e.text) for e in dom(step)][-2:] == [("ownstep", "x"), ("step", None)]


def test_deeply_nested_steps_render(dom):
    depth = 60000
    outer = step = TrialStage()
    for _ in range(depth):
        inner = TrialStage()
        step.trialstages.append(inner)
        step = inner
    element, levels = dom(outer), 0
    while (element := element.find("step")) is not None:
        levels += 1
    assert levels == depth


def step_in_itself():
    step = TrialStage()
    step.trialstages.append(step)
    return step


def step_in_its_grandchild():
    outer = TrialStage()
    outer.add_trialstage(id="s2", name="inner").trialstages.append(outer)
    return outer


@pytest.mark.parametrize("make", [step_in_itself, step_in_its_grandchild],
                         ids=["itself", "grandchild"])
@pytest.mark.parametrize("render", [report_text, lambda step: step.generate_dom(ET.Element("p"))],
                         ids=["text", "dom"])
def test_step_that_contains_itself_fails_cleanly(make, render):
    with pytest.raises(ValueError, match="TrialStage contains itself"):
        render(make())


def test_report_text_matches_the_reference_pipeline():
    section = TrialSegment("setup")
    step = section.add_trialstage(id="s1", name="outer")
    step.add_trialstage(id="s2", name="inner").add_trialstage(id="s3", name="innermost")
    holder = ET.Element("holder")
    section.generate_dom(holder)
    reference = xml.dom.minidom.parseString(ET.tostring(holder[0])).toprettyxml(indent="  ")
    assert report_text(section) == reference
