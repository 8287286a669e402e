"""TrialSegment: section kinds, XML shape, set_args, shared parts, steps, text form."""
import pytest

from velmora.kelvo.exceptions.support_faults import MissingArgError, TypeMismatchError
from velmora.kelvo.handlers import TavHandler
from velmora.kelvo.testscript.sharedpart import SharedPart
from velmora.kelvo.testscript.trialsegment import TrialSegment
from velmora.kelvo.testscript.trialstage import TrialStage

NEW_SECTION = ["starttime", "name", "description", "xref", "logfile", "runinfo", "result",
               "stoptime"]


@pytest.mark.parametrize("args, tag, name", [
    ((), "section", "section"),
    (("setup",), "setup", "setup"),
    (("commonModify",), "commonModify", "commonModify"),
    (("section1",), "section", "section1"),
    (("Setup",), "section", "Setup"),
], ids=["default", "setup", "common", "named", "case-counts"])
def test_kind_and_name(args, tag, name):
    section = TrialSegment(*args)
    assert (section.tag, section.name) == (tag, name)


def test_class_lists():
    common = ["commonSetup", "commonVerify", "commonCleanup", "commonModify"]
    assert TrialSegment.common_section_tags == common
    assert TrialSegment.valid_section_tags == ["setup", "cleanup", "section"] + common


def test_new_section_renders_times_name_and_empty_description(clock, dom, tags):
    section = TrialSegment("section1")
    assert tags(section) == NEW_SECTION
    rendered = dom(section)
    assert rendered.tag == "section" and rendered.attrib == {}
    assert [rendered.find(t).text for t in ("starttime", "name", "description", "stoptime")] == [
        "2024-05-01T10:00:00", "section1", "", "2024-05-01T10:00:07"]
    section.stop()
    assert tags(section) == NEW_SECTION + ["runtime"]


def test_lists_render_in_child_order(tags):
    section = TrialSegment("commonSetup")
    section.set_args(checkpoint={"name": "cp", "result": "pass"})
    section.tavhandlers.append(TavHandler())
    section.add_sharedpart(name="part")
    section.add_trialstage(id="s1", name="step")
    assert tags(section) == ["starttime", "name", "description", "xref", "logfile", "runinfo",
                             "checkpoint", "result", "stoptime", "tavhandler", "subSection",
                             "step"]


def checkpoints(section):
    return [(c.name, c.result) for c in section.checkpoints]


SET_ARGS = [
    ("section", {"name": "section2"}, lambda s: s.name, "section2"),
    ("setup", {"name": "section2"}, lambda s: s.name, "setup"),
    ("section", {"description": None}, lambda s: (s.extra, s.description),
     ({"description": ""}, "")),
    ("section", {"extra": {"module": "m"}, "description": "d"},
     lambda s: (s.extra, s.description, s.module), ({"module": "m", "description": "d"}, "d", "m")),
    ("section", {"checkpoint": {"name": "cp", "result": "pass", "clienthost": "h", "pid": 7}},
     checkpoints, [("cp", "pass")]),
    ("section", {"checkpoint": {"name": "cp"}}, checkpoints, [("cp", "")]),
    ("section", {"xref": {"file": "t.py", "line": 3}}, lambda s: (s.path, s.xref.line),
     ("t.py", 3)),
    ("section", {"result": {"value": "passed", "mode": "override", "pid": 1}},
     lambda s: (s.result.value, s.result.attrs["mode"]), ("passed", "override")),
    ("section", {"tavhandlers": {"name": "h"}, "pause": "p", "sharedparts": {},
                 "description": "kept"},
     lambda s: (s.tavhandlers, s.pause, s.sharedparts, s.description), ([], None, [], "kept")),
]


@pytest.mark.parametrize("kind, fields, read, expected", SET_ARGS, ids=[
    "name-renames-named-section", "name-kept-by-other-kinds", "empty-description",
    "extra-then-description", "checkpoint-from-request", "checkpoint-without-result",
    "xref-gives-path", "result-struct", "unsettled-names-ignored"])
def test_set_args(kind, fields, read, expected):
    section = TrialSegment(kind)
    section.set_args(**fields)
    assert read(section) == expected


def test_each_checkpoint_request_appends_one():
    section = TrialSegment()
    for _ in range(2):
        section.set_args(checkpoint={"name": "cp", "result": "pass"})
    assert checkpoints(section) == [("cp", "pass")] * 2


def test_extra_alone_drops_the_description():
    section = TrialSegment()
    section.set_args(description="first")
    section.set_args(extra={"other": 1})
    assert (section.description, section.module) == ("", "")


@pytest.mark.parametrize("fields", [
    {"clienthost": "h", "pid": 1, "logfilepath": "/l.log"},
    {},
], ids=["request-keys-only", "nothing"])
def test_set_args_without_own_names_changes_nothing(fields):
    section = TrialSegment("section1")
    before = vars(section).copy()
    section.set_args(**fields)
    assert vars(section) == before and section.extra == {}


@pytest.mark.parametrize("fields, error", [
    ({"xref": "t.py"}, TypeMismatchError),
    ({"tavhandlers": "h"}, TypeMismatchError),
    ({"xref": {"file": "t.py"}, "result": {"mode": "auto"}}, MissingArgError),
    ({"name": "renamed", "xref": None}, TypeMismatchError),
    ({"checkpoint": {"name": "cp"}, "logfile": {"begin": 1.5}}, TypeMismatchError),
    ({"extra": None, "description": "d"}, TypeMismatchError),
    ({"checkpoint": None, "result": {"mode": "auto"}}, TypeMismatchError),
], ids=["xref-not-mapping", "tavhandlers-not-mapping", "result-without-value", "none-sub-struct",
        "bad-logfile-entry", "description-without-mapping", "checkpoint-fails-before-result"])
def test_failed_set_args_changes_nothing(fields, error, fails_unchanged):
    fails_unchanged(TrialSegment("section1"), fields, error)


def test_sub_struct_changed_by_a_later_check_is_handed_on_as_checked():
    logfile = {"filepath": "/checked.log"}

    class ClaimsText:
        """Checked as text; the check reads its class, which spoils the
        log-file struct that was checked before it."""

        @property
        def __class__(self):
            logfile["filepath"] = 5
            return str

    section = TrialSegment("section1")
    section.set_args(xref={"file": "t.py"}, logfile=logfile, result={"value": ClaimsText()})
    assert (section.xref.file, section.logfile.filepath) == ("t.py", "/checked.log")


def test_properties_read_empty_when_extra_is_no_mapping():
    section = TrialSegment()
    section.set_args(extra=None)
    assert (section.description, section.module, section.path) == ("", "", "")


def test_add_sharedpart_names_the_part_and_its_id():
    section = TrialSegment("commonSetup")
    part = section.add_sharedpart(name="p1", variance="v", clienthost="h")
    assert isinstance(part, SharedPart)
    assert (part.tag, part.name, part.id.attrs["name"]) == ("subSection", "p1", "p1")
    assert section.sharedparts == [part] and part.get_parent() is None
    part.set_args(name="renamed")
    assert section.get_sharedpart("p1") is part and section.get_sharedpart("renamed") is None


@pytest.mark.parametrize("fields, error", [
    ({"variance": "v"}, MissingArgError),
    ({"name": 5}, TypeMismatchError),
    ({"name": "p1", "logfile": {"size": 1.5}}, TypeMismatchError),
], ids=["no-name", "name-not-text", "part-refuses-its-fields"])
def test_failed_add_sharedpart_appends_nothing(fields, error):
    section = TrialSegment("commonSetup")
    with pytest.raises(error):
        section.add_sharedpart(**fields)
    assert section.sharedparts == [] and section.get_sharedpart("p1") is None


@pytest.mark.parametrize("stopped, expected", [
    ((), True),
    ((False,), False),
    ((True, False), False),
    ((False, True), True),
], ids=["none", "last-open", "earlier-stopped-last-open", "earlier-open-last-stopped"])
def test_is_last_sharedpart_closed(stopped, expected):
    section = TrialSegment("commonVerify")
    for index, stop in enumerate(stopped):
        part = section.add_sharedpart(name=f"p{index}")
        if stop:
            part.stop()
    assert section.is_last_sharedpart_closed() is expected


def test_is_last_sharedpart_closed_takes_the_stopped_flag_by_its_truth():
    section = TrialSegment("commonVerify")
    section.add_sharedpart(name="p0")._isstopped = 1
    assert section.is_last_sharedpart_closed() is True


def test_is_last_sharedpart_closed_reads_a_replaced_list_safely():
    section = TrialSegment("commonVerify")
    part = section.add_sharedpart(name="p0")
    part.stop()
    section.sharedparts = (part,)
    assert section.is_last_sharedpart_closed() is True
    section.sharedparts = 5
    with pytest.raises(TypeError):
        section.is_last_sharedpart_closed()


def test_add_trialstage_makes_a_step():
    step = TrialSegment().add_trialstage(id="s1", name="first")
    assert isinstance(step, TrialStage) and (step.id, step.name) == ("s1", "first")


@pytest.mark.parametrize("tag, name, expected", [
    ("section", "section1", "TrialSegment(tag='section', name='section1')"),
    ("section", "", "TrialSegment(tag='section', name='')"),
    ("section", None, "TrialSegment(tag='section', name='')"),
    ("setup", "setup", "TrialSegment(tag='setup', name='setup')"),
], ids=["named", "empty-name", "none-name", "setup"])
def test_text_form(tag, name, expected):
    section = TrialSegment(tag)
    section.name = name
    assert repr(section) == expected and "%s" % (section,) == expected
