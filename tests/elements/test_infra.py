"""Leaf elements of module infra: LogFile, XRef, Checkpoint, Image, Pause, ErrorType."""
import datetime as dt
import pathlib
import sys
import xml.etree.ElementTree as ET

import pytest

from velmora.kelvo import LoggingMode, infra
from velmora.kelvo.exceptions.support_faults import (
    MissingArgError, StrInvalidOptionError, TypeMismatchError)
from velmora.kelvo.infra import Checkpoint, ErrorType, Image, LogFile, Pause, XRef
from velmora.kelvo.testscript.result import Result
from velmora.kelvo.toplevel import kelvonode
from velmora.kelvo.toplevel.kelvonode import KelvoNode
from velmora.kelvo.utils import get_file_name

NEW_ELEMENTS = [
    (LogFile, '<logfile begin="0" size="-1" />'),
    (lambda: LogFile("info"), '<info begin="0" size="-1" />'),
    (lambda: LogFile(begin=1200, size=300, filepath="/logs/job/run.log"),
     '<logfile begin="1200" size="300">run.log</logfile>'),
    (lambda: LogFile(begin="120", size=45), '<logfile begin="120" size="45" />'),
    (XRef, "<xref><file /><line /></xref>"),
    (lambda: XRef("source", file="a.py", line=7), "<source><file>a.py</file><line>7</line></source>"),
    (lambda: Checkpoint(name="cp1", result="passed"),
     "<checkpoint><name>cp1</name><result>passed</result></checkpoint>"),
    (lambda: Image(name="img", directory=None, other=1), "<image><name>img</name></image>"),
    (ErrorType, '<error><info begin="0" size="-1" /></error>'),
]


@pytest.mark.parametrize("make, expected", NEW_ELEMENTS, ids=[
    "logfile", "logfile-tag", "logfile-measured", "logfile-text-begin", "xref", "xref-tag",
    "checkpoint", "image-none-dropped", "error"])
def test_new_element_shape(xml, make, expected):
    assert xml(make()) == expected


SET_ARGS = [
    (Checkpoint, {"name": "cp", "result": "failed"}, {},
     "<checkpoint><name>cp</name><result>failed</result></checkpoint>"),
    (Checkpoint, {"result": "failed", "clienthost": "h"}, {},
     "<checkpoint><name /><result>failed</result></checkpoint>"),
    (XRef, {"file": "a.py", "line": 12}, {}, "<xref><file>a.py</file><line>12</line></xref>"),
    (lambda: XRef(file="a.py", line=3), {"file": "", "line": 0}, {},
     "<xref><file>a.py</file><line>3</line></xref>"),
    (XRef, {"file": None}, {}, "<xref><file /><line /></xref>"),
    (Image, {"name": "img", "directory": "/images"}, {},
     "<image><name>img</name><directory>/images</directory></image>"),
    (LogFile, {"begin": None, "filepath": "/a/b.log", "pid": "1"}, {},
     '<logfile begin="None" size="-1">b.log</logfile>'),
    (LogFile, {}, {}, '<logfile begin="0" size="-1" />'),
    (lambda: ErrorType(cause="odd"), {"cause": "device", "directory": "/d"},
     {"cause": "device", "directory": "/d"}, '<error><info begin="0" size="-1" /></error>'),
]


@pytest.mark.parametrize("make, kwargs, fields, expected", SET_ARGS, ids=[
    "checkpoint", "checkpoint-partial", "xref", "xref-false-values-ignored", "xref-none-ignored",
    "image", "logfile", "logfile-nothing", "error-cause"])
def test_set_args(xml, make, kwargs, fields, expected):
    element = make()
    element.set_args(**kwargs)
    assert xml(element) == expected
    assert {name: getattr(element, name) for name in fields} == fields


@pytest.mark.parametrize("make, kwargs, error", [
    (LogFile, {"filepath": 7}, TypeMismatchError),
    (LogFile, {"size": 5, "begin": 1.5}, TypeMismatchError),
    (XRef, {"file": "a.py", "line": "12"}, TypeMismatchError),
    (lambda: Image(name="kept"), {"directory": "/d"}, MissingArgError),
    (Checkpoint, {"name": "n", "result": 1}, TypeMismatchError),
    (Pause, {"condition": "c", "pausefile": 3}, TypeMismatchError),
    (ErrorType, {"cause": "Device", "directory": "/d"}, StrInvalidOptionError),
    (ErrorType, {"directory": "/d"}, MissingArgError),
], ids=["logfile-path", "logfile-begin", "xref-line", "image-name", "checkpoint-result",
        "pause-file", "error-cause-option", "error-cause-missing"])
def test_failed_set_args_changes_nothing(fails_unchanged, make, kwargs, error):
    fails_unchanged(make(), kwargs, error)


def test_logfile_constructor_checks_its_arguments():
    with pytest.raises(TypeMismatchError):
        LogFile(begin=1.5)


def test_each_logfile_has_a_plain_attribute_dict_of_its_own():
    first, second = LogFile(), LogFile()
    first.attrs["size"] = 5
    first.attrs["note"] = "x"
    del first.attrs["begin"]
    assert type(first.attrs) is dict and first.attrs == {"size": 5, "note": "x"}
    assert list(second.attrs.items()) == [("begin", 0), ("size", -1)]
    assert list(LogFile().attrs) == ["begin", "size"]


def test_error_entry_keeps_a_constructed_cause_and_owns_its_section():
    first, second = ErrorType(cause="elsewhere"), ErrorType()
    assert first.cause == "elsewhere" and second.cause == "info"
    assert first.logfile is not second.logfile and first.logfile.tag == "info"
    assert first.children == ["cause", "logfile"] and first.directory is None


def test_error_entry_makes_its_section_from_the_module_log_file_class(monkeypatch):
    class Section(LogFile):
        pass

    monkeypatch.setattr(infra, "LogFile", Section)
    section = ErrorType().logfile
    assert type(section) is Section and section.tag == "info"


def test_error_entry_fills_keep_no_reference_to_the_text_kind():
    entry = ErrorType()
    before = sys.getrefcount(str)
    for _ in range(1000):
        entry.set_args(cause="device")
    assert sys.getrefcount(str) - before < 100


def test_logfile_text_is_the_file_name_function(xml, monkeypatch):
    monkeypatch.setattr(infra, "get_file_name", lambda path: path.upper())
    assert xml(LogFile(filepath="/x/y")) == '<logfile begin="0" size="-1">/X/Y</logfile>'


@pytest.mark.parametrize("path", ["", "run.log", "/logs/job/run.log", "/logs/job/", "/",
                                  "é/中 😀.log", "a//b", None, pathlib.PurePosixPath("/p/q.log")])
def test_logfile_text_is_what_the_file_name_function_gives(path):
    section = LogFile()
    section.filepath = path
    parent = ET.Element("p")
    section.generate_dom(parent)
    assert parent[0].text == get_file_name(path)


def test_logfile_is_filled_by_its_context(tmp_path, context):
    log = tmp_path / "client.log"
    log.write_text("x" * 100)
    holder = context(logfile=LogFile())
    holder.start_logfile(str(log))
    log.write_text("x" * 250)
    holder.stop_logfile()
    assert holder.logfile.attrs == {"begin": 100, "size": 150}


class Answers(KelvoNode):
    def __init__(self, mode):
        self.mode = mode

    def get_logging_mode(self):
        if self.mode is None:
            raise RuntimeError("cannot tell")
        return self.mode


def chain(*modes):
    """A section under ancestors answering `modes`, nearest first (None fails)."""
    section = LogFile()
    child = section
    for mode in modes:
        parent = Answers(mode)
        child.set_parent(parent)
        child = parent
    return section


@pytest.mark.parametrize("modes, expected", [
    ((), LoggingMode.SingleFile),
    ((LoggingMode.FilePerTestcase,), LoggingMode.FilePerTestcase),
    ((None, LoggingMode.FilePerTestcase), LoggingMode.FilePerTestcase),
    ((LoggingMode.SingleFile, LoggingMode.FilePerTestcase), LoggingMode.SingleFile),
    ((None, None), LoggingMode.SingleFile),
], ids=["no-parent", "parent", "failing-parent", "nearest-wins", "all-fail"])
def test_logfile_logging_mode(modes, expected):
    assert chain(*modes).get_logging_mode() is expected


def test_logfile_logging_mode_walks_a_long_section_chain_without_recursion():
    sections = [LogFile() for _ in range(20000)]
    for child, parent in zip(sections, sections[1:]):
        child.set_parent(parent)
    sections[-1].set_parent(Answers(LoggingMode.FilePerTestcase))
    assert sections[0].get_logging_mode() is LoggingMode.FilePerTestcase


def looped_sections(count):
    sections = [LogFile() for _ in range(count)]
    for child, parent in zip(sections, sections[1:] + sections[:1]):
        child.set_parent(parent)
    return sections[0]


def looped_behind_failing_ancestor():
    section = chain(None)
    section.get_parent().set_parent(section)
    return section


@pytest.mark.parametrize("make", [
    lambda: looped_sections(1),
    lambda: looped_sections(3),
    looped_behind_failing_ancestor,
], ids=["own-parent", "three-sections", "behind-a-failing-ancestor"])
def test_logfile_logging_mode_stops_on_a_parent_cycle(make):
    with pytest.raises(ValueError, match="parent cycle"):
        make().get_logging_mode()


T0 = dt.datetime(2024, 3, 5, 14, 7, 9, 250000)
T1 = dt.datetime(2024, 3, 5, 14, 7, 11, 750000)
T2 = dt.datetime(2024, 3, 5, 14, 8, 0, 500000)


def test_pause_is_stamped_at_construction(clock, xml):
    clock(infra).extend([T0, T1])
    pause = Pause(condition="manual", starttime="ignored")
    assert (pause.starttime, pause.stoptime, pause.runtime) == (T0, T1, T1 - T0)
    assert not pause.isstarted()
    assert xml(pause) == (
        "<pause><starttime>2024-03-05T14:07:09</starttime><condition>manual</condition>"
        "<pausefile /><stoptime>2024-03-05T14:07:11</stoptime>"
        "<runtime>0:00:02.500000</runtime></pause>")


def test_pause_starts_on_first_fill_only(clock):
    times = clock(infra, kelvonode)
    times.extend([T0, T1, T2])
    pause = Pause()
    pause.set_args(condition="c", pausefile="p.pause")
    assert pause.isstarted() and pause.starttime == T2.replace(microsecond=0)
    pause.set_args(condition="d")  # the clock is empty: a restamp would fail
    assert (pause.starttime, pause.condition, pause.pausefile) == (
        T2.replace(microsecond=0), "d", "p.pause")
    assert (pause.stoptime, pause.runtime) == (T1, T1 - T0)


@pytest.mark.parametrize("make, bad, good", [
    (LogFile, {"begin": 1.5}, {"begin": "12", "filepath": "x.log"}),
    (XRef, {"line": "7"}, {"file": "a.py", "line": 7}),
    (Checkpoint, {"name": 1}, {"name": "cp", "result": "passed"}),
    (Result, {}, {"value": "passed"}),
], ids=["logfile", "xref", "checkpoint", "result"])
def test_check_args_raises_what_set_args_would_and_changes_nothing(xml, make, bad, good):
    element = make()
    before = xml(element)
    with pytest.raises(Exception) as checked:
        element.check_args(**bad)
    with pytest.raises(type(checked.value)):
        make().set_args(**bad)
    element.check_args(**good)
    assert xml(element) == before
