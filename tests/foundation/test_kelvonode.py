"""KelvoNode: accessors, timing, logging mode, log-file bookkeeping, rendering."""
import contextlib
import datetime as dt
import os
import subprocess
import sys
import threading
import types
import xml.etree.ElementTree as ET
from pathlib import Path
from unittest import mock

import pytest

import velmora
import velmora.kelvo.utils
from velmora.kelvo import LoggingMode
from velmora.kelvo.infra import ErrorType
from velmora.kelvo.template import SampleClass
from velmora.kelvo.testscript import coretrialoutcome
from velmora.kelvo.testscript.trialoutcome import TrialOutcome
from velmora.kelvo.testscript.trialsegment import TrialSegment
from velmora.kelvo.toplevel import kelvonode
from velmora.kelvo.toplevel.kelvonode import KelvoNode


class Bare(KelvoNode):
    def __init__(self):
        self.tag = "bare"


class Timed(KelvoNode):
    def __init__(self):
        self.tag = "timed"
        self.starttime = None
        self.stoptime = None
        self.runtime = None


class Section(KelvoNode):
    """Stands in for a log-file section: `filepath` and begin/size attributes."""

    def __init__(self, begin=0):
        self.tag = "logfile"
        self.attrs = {"begin": begin, "size": -1}
        self.filepath = ""


class WithLog(KelvoNode):
    def __init__(self, logfile):
        self.tag = "ctx"
        self.logfile = logfile


class WithInitInfo(KelvoNode):
    def __init__(self, initinfo):
        self.tag = "ctx"
        self.initinfo = initinfo


def render(element):
    parent = ET.Element("parent")
    assert element.generate_dom(parent) is None
    return ET.tostring(parent, encoding="unicode")


@pytest.fixture
def clock(monkeypatch):
    """Replaces the module's current-time function by a list of times."""
    times = []
    monkeypatch.setattr(kelvonode, "get_time", lambda: times.pop(0))
    return times


def test_bare_element_answers_the_accessors():
    node = Bare()
    assert node.get_attrs() is None and node.get_parent() is None
    assert not node.isstarted() and not node.isstopped()
    assert node.get_logfile() is None and node.get_logfilepath() == ""
    assert node.get_logging_mode() is LoggingMode.SingleFile


def test_class_defaults():
    assert [KelvoNode.date_format, KelvoNode.NO_VALUE, KelvoNode.NO_TAG, KelvoNode.tag] == [
        "%Y-%m-%dT%H:%M:%S", "NA", "notag", "notag"]
    assert (KelvoNode.attrs, KelvoNode._isstarted, KelvoNode._isstopped, KelvoNode._parent) == (
        None, False, False, None)


@pytest.mark.parametrize("cls", [KelvoNode, type("Plain", (KelvoNode,), {})],
                         ids=["base", "bare-subclass"])
def test_an_element_is_made_by_objects_own_constructor(cls):
    assert cls.__init__ is object.__init__ and vars(cls()) == {}
    with pytest.raises(TypeError, match=rf"^{cls.__name__}\(\) takes no arguments$"):
        cls(1)
    assert not hasattr(cls, "args_table")


def test_start_and_stop_without_time_fields_only_set_flags():
    node = Bare()
    node.start()
    node.stop()
    assert node.isstarted() and node.isstopped()
    assert not hasattr(node, "starttime") and not hasattr(node, "stoptime")


@pytest.mark.parametrize("start, stop, runtime", [
    (dt.datetime(2024, 1, 1, 10, 0, 0, 900000), dt.datetime(2024, 1, 1, 10, 0, 1, 100000), 1),
    (dt.datetime(2024, 1, 1, 10, 0, 0, 100000), dt.datetime(2024, 1, 1, 10, 0, 0, 900000), 0),
], ids=["crosses-second", "same-second"])
def test_times_are_cut_to_whole_seconds(clock, start, stop, runtime):
    clock.extend([start, stop])
    node = Timed()
    node.start()
    node.stop()
    assert node.starttime == start.replace(microsecond=0)
    assert node.stoptime == stop
    assert node.runtime == dt.timedelta(seconds=runtime)


def test_start_cuts_down_never_rounds_up(clock):
    clock.append(dt.datetime(2024, 1, 1, 12, 30, 59, 999999))
    node = Timed()
    node.start()
    assert node.starttime == dt.datetime(2024, 1, 1, 12, 30, 59)


class OwnStamp(dt.datetime):
    """A date-time whose replace is its own."""

    def replace(self, **fields):
        return ("own replace", fields)


@pytest.mark.parametrize("moment", [
    dt.datetime(2024, 10, 27, 2, 30, 5, 250000, tzinfo=dt.timezone(dt.timedelta(hours=2)), fold=1),
    dt.datetime(2024, 1, 1, 10, 0, 0),
], ids=["zone-and-fold", "whole-second"])
def test_start_time_keeps_the_zone_and_fold_of_the_clock(clock, moment):
    clock.append(moment)
    node = Timed()
    node.start()
    expected = moment.replace(microsecond=0)
    assert type(node.starttime) is dt.datetime and node.starttime == expected
    assert (node.starttime.tzinfo, node.starttime.fold) == (expected.tzinfo, expected.fold)


def test_a_date_time_subclass_is_cut_by_its_own_replace(clock):
    clock.append(OwnStamp(2024, 1, 1, 10, 0, 0, 5))
    node = Timed()
    node.start()
    assert node.starttime == ("own replace", {"microsecond": 0})


def test_failed_stop_leaves_the_element_as_it_was(clock):
    clock.append(dt.datetime(2024, 1, 1))
    node = Timed()  # never started: its start time is no date-time
    with pytest.raises(AttributeError):
        node.stop()
    assert (node.stoptime, node.runtime, node.isstopped()) == (None, None, False)


def test_a_field_lookup_that_fails_otherwise_than_missing_passes_out():
    class Broken(Bare):
        @property
        def starttime(self):
            raise ValueError("unreadable")

    with pytest.raises(ValueError):
        Broken().start()


def test_clock_failure_leaves_flags_unset(monkeypatch):
    def broken():
        raise OSError("no clock")

    monkeypatch.setattr(kelvonode, "get_time", broken)
    node = Timed()
    with pytest.raises(OSError):
        node.start()
    assert not node.isstarted() and node.starttime is None


def test_logging_mode_nearest_element_on_the_walk_wins():
    grandparent, parent, child = Bare(), Bare(), Bare()
    parent.set_parent(grandparent)
    child.set_parent(parent)
    grandparent._logging = LoggingMode.SingleFile
    assert child.get_logging_mode() is LoggingMode.SingleFile
    parent._logging = LoggingMode.FilePerTestcase
    assert child.get_logging_mode() is LoggingMode.FilePerTestcase


def test_logging_mode_field_that_raises_attribute_error_counts_as_absent():
    class Hiding(Bare):
        @property
        def _logging(self):
            raise AttributeError("hidden")

    parent, child = Bare(), Hiding()
    child.set_parent(parent)
    parent._logging = LoggingMode.FilePerTestcase
    assert child.get_logging_mode() is LoggingMode.FilePerTestcase


def test_logging_mode_stops_on_a_parent_cycle():
    first, second = Bare(), Bare()
    first.set_parent(second)
    second.set_parent(first)
    with pytest.raises(ValueError, match="parent cycle"):
        first.get_logging_mode()
    second._logging = LoggingMode.FilePerTestcase
    assert first.get_logging_mode() is LoggingMode.FilePerTestcase


def test_logfile_is_found_on_the_element_before_its_initinfo():
    info = WithLog(Section())
    assert WithInitInfo(info).get_logfile() is info.logfile
    owner = WithInitInfo(info)
    owner.logfile = None
    assert owner.get_logfile() is None
    assert WithInitInfo(Bare()).get_logfile() is None


def test_logfile_section_measures_begin_and_size(tmp_path):
    log = tmp_path / "client.log"
    log.write_bytes(b"x" * 100)
    node = WithLog(Section())
    node.start_logfile(str(log))
    assert node.logfile.filepath == str(log) and node.logfile.attrs["begin"] == 100
    log.write_bytes(b"x" * 250)
    node.stop_logfile()
    assert node.logfile.attrs["size"] == 150
    assert node.get_logfilepath() == str(log)


def test_begin_given_as_text_reads_as_an_integer(tmp_path):
    log = tmp_path / "client.log"
    log.write_bytes(b"x" * 250)
    node = WithLog(Section(begin="100"))
    node.logfile.filepath = str(log)
    node.stop_logfile()
    assert node.logfile.attrs["size"] == 150


def test_missing_file_gives_begin_zero_and_size_minus_one(tmp_path):
    node = WithLog(Section())
    node.start_logfile(str(tmp_path / "missing.log"))
    assert node.logfile.attrs["begin"] == 0
    node.logfile.attrs["begin"] = 100
    node.stop_logfile()
    assert node.logfile.attrs["size"] == -1


def test_unreadable_begin_fails_and_keeps_size(tmp_path):
    node = WithLog(Section(begin="later"))
    with pytest.raises(ValueError):
        node.stop_logfile()
    assert node.logfile.attrs["size"] == -1


def test_logfile_operations_do_nothing_without_a_section(tmp_path):
    node = WithInitInfo(Bare())
    node.start_logfile(str(tmp_path / "x"))
    node.stop_logfile()
    assert node.get_logfilepath() == ""


def test_none_is_taken_wherever_any_value_is():
    node = WithLog(Section())
    node.start_logfile(None)
    assert node.logfile.filepath is None and node.logfile.attrs["begin"] == 0
    node.set_parent(Bare())
    node.set_parent(None)
    assert node.get_parent() is None
    with pytest.raises(AttributeError, match="starttime"):
        node < None  # compared by start time, as Python compares the fields


@pytest.mark.parametrize("element, name", [(Bare(), "Bare"), (SampleClass(), "SampleClass")],
                         ids=["bare", "sample"])
def test_type_name_ctx_name_and_printable_form(element, name):
    assert element._get_type_as_str() == element.ctx_name() == repr(element) == str(element) == name


def test_type_name_of_a_class_without_module_path():
    nameless = type("Nameless", (KelvoNode,), {"__module__": "builtins"})
    assert nameless()._get_type_as_str() == "UnkownKelvoNode"


def test_ordering_by_start_time():
    early, late = Timed(), Timed()
    early.starttime, late.starttime = dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 2)
    assert early < late and not late < early
    with pytest.raises(AttributeError):
        Bare() < early


def test_sample_class():
    sample = SampleClass()
    assert sample.get_tag() == "sometag" and sample.some_method() is None


# --- rendering ---------------------------------------------------------------

class Fields(KelvoNode):
    def __init__(self):
        self.tag = "el"
        self.name = "n"
        self.result = "passed"


class Ordered(Fields):
    children = ["result", "name"]


class Values(KelvoNode):
    def __init__(self, value):
        self.tag = "v"
        self.value = value


class Unprintable:
    def __str__(self):
        raise ValueError("no text")

    def __repr__(self):
        return "<unprintable>"


@pytest.mark.parametrize("value, xml", [
    (None, "<v />"),
    ("", "<v><value /></v>"),
    (0, "<v><value>0</value></v>"),
    (True, "<v><value>1</value></v>"),
    (False, "<v><value>0</value></v>"),
    (2.0, "<v><value>2.0</value></v>"),
    (1e16, "<v><value>1e+16</value></v>"),
    (dt.datetime(2024, 3, 5, 14, 7, 9, 500000), "<v><value>2024-03-05T14:07:09</value></v>"),
    (dt.timedelta(days=1, seconds=7384), "<v><value>1 day, 2:03:04</value></v>"),
    ({"a": 1}, "<v><value>{'a': 1}</value></v>"),
    (Unprintable(), "<v><value>&lt;unprintable&gt;</value></v>"),
], ids=["none", "empty", "zero", "true", "false", "real", "exponent", "datetime", "duration",
        "mapping", "unprintable"])
def test_value_rules(value, xml):
    assert render(Values(value)) == f"<parent>{xml}</parent>"


def test_fields_render_in_creation_order_and_later_fields_come_last():
    element = Fields()
    element.extra = "x"
    element.start()
    element.stop()
    element.set_parent(Bare())
    assert render(element) == (
        "<parent><el><name>n</name><result>passed</result><extra>x</extra></el></parent>")


def test_instance_dict_key_that_is_no_text_is_listed_as_a_child():
    element = Fields()
    vars(element)[("key",)] = "x"
    assert element.get_children() == ["name", "result", ("key",)]


def test_children_list_fixes_order_and_selection():
    element = Ordered()
    element.extra = "x"
    assert element.get_children() == ["result", "name"]
    assert render(element) == "<parent><el><result>passed</result><name>n</name></el></parent>"


def test_attributes_are_text_forms_in_order_and_attrs_is_not_changed():
    element = Bare()
    element.attrs = {"begin": 0, "size": -1, "flag": True}
    assert element.get_unicode_attrs() == {"begin": "0", "size": "-1", "flag": "True"}
    assert element.attrs == {"begin": 0, "size": -1, "flag": True}
    assert render(element) == '<parent><bare begin="0" size="-1" flag="True" /></parent>'


def test_rendered_attributes_are_no_alias_of_the_element_attributes():
    element = Bare()
    element.attrs = {"mode": "auto"}
    parent = ET.Element("parent")
    element.generate_dom(parent)
    parent[0].set("added", "1")
    assert element.attrs == {"mode": "auto"}


def test_attributes_held_in_a_mapping_that_is_no_dict_are_all_written():
    element = Bare()
    element.attrs = types.MappingProxyType({"begin": 0, "flag": True})
    assert element.get_unicode_attrs() == {"begin": "0", "flag": "True"}
    assert render(element) == '<parent><bare begin="0" flag="True" /></parent>'


def test_element_and_list_fields_render_through_their_own_generate_dom():
    element = Bare()
    element.one = Fields()
    element.many = [Bare(), Fields()]
    element.none = []
    assert render(element) == (
        "<parent><bare><el><name>n</name><result>passed</result></el><bare />"
        "<el><name>n</name><result>passed</result></el></bare></parent>")


def test_python_override_of_generate_dom_is_used_for_children(own_rendering):
    element = Bare()
    element.child = own_rendering(KelvoNode, "custom", "yes")()
    assert render(element) == '<parent><bare><custom own="yes" /></bare></parent>'


def test_overridden_accessors_change_the_rendering():
    class Renamed(Fields):
        def get_tag(self):
            return "renamed"

        def get_attrs(self):
            return {"k": 1}

        def get_children(self):
            return ["name"]

    assert render(Renamed()) == '<parent><renamed k="1"><name>n</name></renamed></parent>'


RENAMED = '<parent><renamed k="1"><name>n</name></renamed></parent>'
REPLACEMENTS = {
    "get_tag": lambda self: "renamed",
    "get_attrs": lambda self: {"k": 1},
    "get_unicode_attrs": lambda self: {"k": "1"},
    "get_children": lambda self: ["name"],
}


@pytest.mark.parametrize("names", [["get_tag", "get_attrs", "get_children"],
                                   ["get_tag", "get_unicode_attrs", "get_children"]],
                         ids=["attrs", "unicode-attrs"])
def test_base_operations_patched_on_the_base_class_change_the_rendering(names):
    with contextlib.ExitStack() as patches:
        for name in names:
            patches.enter_context(mock.patch.object(KelvoNode, name, REPLACEMENTS[name]))
        assert render(Fields()) == RENAMED
        assert kelvonode.report_text(Fields()) == (
            '<?xml version="1.0" ?>\n<renamed k="1">\n  <name>n</name>\n</renamed>\n')
    assert render(Fields()) == "<parent><el><name>n</name><result>passed</result></el></parent>"


def test_operations_set_on_an_element_are_the_ones_called():
    element = Fields()
    element.get_tag = lambda: "renamed"
    element.get_attrs = lambda: {"k": 1}
    element.get_children = lambda: ["name"]
    assert render(element) == RENAMED
    custom = Fields()
    custom.generate_dom = lambda parent: ET.SubElement(parent, "custom")
    holder = Bare()
    holder.child = custom
    assert render(holder) == "<parent><bare><custom /></bare></parent>"


def test_tag_and_attrs_are_read_as_python_reads_them():
    class Described(KelvoNode):
        tag = property(lambda self: "from-class")
        attrs = property(lambda self: {"k": "class"})

    element = Described()
    element.__dict__.update(tag="from-instance", attrs={"k": "instance"})
    assert render(element) == '<parent><from-class k="class" /></parent>'
    plain = Bare()
    plain.__dict__.update(attrs={"k": "instance"})
    assert render(plain) == '<parent><bare k="instance" /></parent>'


def test_class_with_its_own_attribute_lookup_is_asked_through_the_object():
    class Lookup(Fields):
        def __getattribute__(self, name):
            if name == "get_tag":
                return lambda: "renamed"
            return super().__getattribute__(name)

    assert render(Lookup()) == (
        "<parent><renamed><name>n</name><result>passed</result></renamed></parent>")


def test_missing_child_field_fails_after_earlier_children():
    element = Fields()
    element.children = ["name", "missing"]
    parent = ET.Element("parent")
    with pytest.raises(AttributeError):
        element.generate_dom(parent)
    assert ET.tostring(parent) == b"<parent><el><name>n</name></el></parent>"


def test_generate_simple_elt_dom_returns_the_new_element():
    parent = ET.Element("parent")
    child = Fields().generate_simple_elt_dom(parent, "result")
    assert child is parent[0] and (child.tag, child.text, child.attrib) == ("result", "passed", {})


class Nested(KelvoNode):
    def __init__(self, inner):
        self.tag = "n"
        self.inner = inner


def nested(depth, make=Nested):
    element = None
    for _ in range(depth):
        element = make(element)
    return element


@pytest.fixture
def raised_recursion_limit():
    """A caller may raise Python's limit far past what the C stack holds."""
    before = sys.getrecursionlimit()
    sys.setrecursionlimit(10**6)
    yield
    sys.setrecursionlimit(before)


def test_deep_generic_nesting_renders_without_recursion(raised_recursion_limit):
    parent = ET.Element("parent")
    nested(100_000).generate_dom(parent)
    depth, element = 0, parent
    while len(element):
        (element,) = element
        depth += 1
    assert depth == 100_000


def test_deep_generic_nesting_writes_text_without_recursion(raised_recursion_limit):
    # The indented text grows with the square of the depth, so a smaller
    # chain, written on a thread whose stack a recursion 3000 deep overflows.
    # The chain is made and freed here: freeing it is the interpreter's own
    # recursion, which that small stack does not hold on every version.
    chain = nested(3000)
    written = []
    threading.stack_size(256 * 1024)
    try:
        writer = threading.Thread(target=lambda: written.append(
            kelvonode.report_text(chain).splitlines()))
        writer.start()
        writer.join()
    finally:
        threading.stack_size(0)
    (lines,) = written
    assert len(lines) == 1 + 2 * 3000 - 1 and lines[3000] == "  " * 2999 + "<n/>"


def test_deep_native_nesting_stops_at_a_limit_of_its_own(raised_recursion_limit):
    def error_around(inner):
        error = ErrorType()
        if inner is not None:
            error.logfile = inner
        return error

    element = nested(100_000, error_around)
    with pytest.raises(RecursionError, match="native renderings"):
        kelvonode.report_text(element)
    with pytest.raises(RecursionError, match="native renderings"):
        element.generate_dom(ET.Element("parent"))


def generic_in_itself():
    element = Nested(None)
    element.inner = element
    return element


def own_shape_in_itself():
    error = ErrorType()
    error.logfile = error
    return error


def through_a_list():
    outer = Nested([Nested(None)])
    outer.inner[0].inner = [outer]
    return outer


@pytest.mark.parametrize("make", [generic_in_itself, own_shape_in_itself, through_a_list],
                         ids=["generic", "own-shape", "list-item"])
@pytest.mark.parametrize("render", [
    kelvonode.report_text, lambda element: element.generate_dom(ET.Element("p"))],
    ids=["text", "dom"])
def test_element_that_contains_itself_fails_cleanly(make, render):
    with pytest.raises(ValueError, match="contains itself"):
        render(make())


def test_an_element_may_appear_twice_side_by_side():
    shared = Nested(None)
    holder = Nested([shared, shared])
    assert kelvonode.report_text(holder).count("<n/>") == 2


class Meddler(KelvoNode):
    """A list item whose own rendering changes the list field that holds it."""

    def __init__(self, holder, meddle):
        self.holder, self.meddle = holder, meddle

    def generate_dom(self, parent):
        self.meddle(self.holder)
        ET.SubElement(parent, "meddler")


@pytest.mark.parametrize("meddle, later_items", [
    (lambda holder: holder.value.clear(), 0),
    (lambda holder: setattr(holder, "value", None), 3),
], ids=["list-cleared", "field-rebound"])
@pytest.mark.parametrize("to_text", [render, kelvonode.report_text], ids=["dom", "text"])
def test_list_changed_by_its_own_item_renders_as_python_walks_it(meddle, later_items, to_text):
    holder = Values([])
    holder.value.extend([Meddler(holder, meddle), Bare(), Bare(), Bare()])
    text = to_text(holder)
    assert text.count("meddler") == 1 and text.count("bare") == later_items


class FreshList:
    """A class-level descriptor that hands out a new list at every lookup."""

    def __get__(self, element, cls):
        return ["result", "name"]


class DescribedChildren(Fields):
    children = FreshList()


def test_children_from_a_descriptor_stay_valid_across_renderings():
    element = DescribedChildren()
    expected = "<parent><el><result>passed</result><name>n</name></el></parent>"
    for _ in range(3):
        garbage = [[str(i)] for i in range(1000)]  # reuses freed memory
        assert render(element) == expected and garbage


class Lasting(KelvoNode):
    def __init__(self):
        self.tag = "n"
        self.runtime = dt.timedelta(seconds=3)


def test_a_replaced_duration_function_is_called(monkeypatch):
    assert "<runtime>0:00:03</runtime>" in kelvonode.report_text(Lasting())
    monkeypatch.setattr(velmora.kelvo.utils, "format_timedelta", lambda value: "lasted")
    assert "<runtime>lasted</runtime>" in kelvonode.report_text(Lasting())


# Package helpers replaced before any element module loads are still the
# ones called: no native shortcut stands in for them.
REPLACED_FIRST = """
import datetime as dt
import velmora.kelvo.utils as utils
utils.get_file_name = lambda path: "named"
utils.format_timedelta = lambda value: "lasted"
from velmora.kelvo.infra import LogFile
from velmora.kelvo.toplevel.kelvonode import KelvoNode, report_text

class Node(KelvoNode):
    def __init__(self):
        self.tag = "n"
        self.runtime = dt.timedelta(seconds=3)
        self.logfile = LogFile(filepath="/a/b.log")

print(report_text(Node()))
"""


def test_package_helpers_replaced_before_loading_are_called():
    env = dict(os.environ, PYTHONPATH=str(Path(velmora.__file__).parents[1]))
    done = subprocess.run([sys.executable, "-c", REPLACED_FIRST], capture_output=True, text=True,
                          env=env)
    assert done.returncode == 0, done.stderr
    assert "<runtime>lasted</runtime>" in done.stdout and ">named</logfile>" in done.stdout


@pytest.mark.parametrize("module, make", [
    (kelvonode, lambda: TrialSegment("sec")),
    (coretrialoutcome, lambda: TrialOutcome("tc1")),
], ids=["section", "testcase"])
@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_while_measuring_a_log_file_passes_out(monkeypatch, module, make, error):
    def interrupted(path):
        raise error()

    element = make()
    monkeypatch.setattr(module, "get_file_size", interrupted)
    with pytest.raises(error):
        element.start_logfile("some.log")
