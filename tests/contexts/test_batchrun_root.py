"""The job execution and the document root."""
import datetime as dt
import gc
import tracemalloc
import xml.dom.minidom
import xml.etree.ElementTree as ET

import pytest

from velmora.kelvo.testscript import TestScript as ScriptElement
from velmora.kelvo.testsuite import TestSuite as SuiteElement
from velmora.kelvo.testsuite import batchrun
from velmora.kelvo.testsuite.batchrun import BatchRun
from velmora.kelvo.toplevel.kelvo_root import Kelvo

START = dt.datetime(2024, 5, 1, 10, 0, 0, 250000)
STOP = dt.datetime(2024, 5, 1, 10, 0, 0, 900000)
NAMESPACE = "http://schemas.velmora.example/xml/schema/kelvo"


def test_new_batchrun_renders_its_construction_times(monkeypatch, dom):
    readings = iter([START, STOP])
    monkeypatch.setattr(batchrun, "get_time", lambda: next(readings))
    run = BatchRun()
    rendered = dom(run)
    assert rendered.tag == "batchrun" and rendered.attrib == {}
    assert [(child.tag, child.text) for child in rendered] == [
        ("starttime", "2024-05-01T10:00:00"), ("runinfo", None), ("result", ""),
        ("stoptime", "2024-05-01T10:00:00"), ("runtime", "0:00:00.650000")]
    assert rendered.find("result").attrib == {"mode": "auto"}


def test_started_batchrun_lists_its_scripts_between_runinfo_and_result(tags):
    run = BatchRun()
    run.start()
    run.add_testscript(ScriptElement())
    run.add_testscript(ScriptElement())
    run.stop()
    assert tags(run) == ["starttime", "runinfo", "testscript", "testscript", "result", "stoptime",
                         "runtime"]
    assert run.runtime.microseconds == 0


@pytest.mark.parametrize("args, calls", [
    ((), []), (("",), []), ((None,), []), (("t1",), [{"taskid": "t1"}]),
], ids=["default", "empty", "none", "task-id"])
def test_add_testscript_sets_a_given_task_id_after_appending(args, calls, recorder):
    run, script = BatchRun(), recorder
    run.add_testscript(script, *args)
    assert run.testscripts == [script] and script.calls == calls


def test_add_testscript_keeps_the_script_when_its_setter_fails():
    run, script = BatchRun(), ScriptElement()
    with pytest.raises(Exception):
        run.add_testscript(script, 42)
    assert run.testscripts == [script]


def test_same_script_added_twice_is_listed_twice():
    run, script = BatchRun(), ScriptElement()
    run.add_testscript(script)
    run.add_testscript(script, "t2")
    assert run.testscripts == [script, script] and script.initinfo.taskid == "t2"


@pytest.mark.parametrize("pattern, closed", [("", True), ("so", False), ("os", True)],
                         ids=["empty", "last-open", "last-stopped"])
def test_is_last_testscript_closed_looks_at_the_last_script_only(pattern, closed):
    run = BatchRun()
    for mark in pattern:
        script = ScriptElement()
        run.add_testscript(script)
        if mark == "s":
            script.stop()
    assert run.is_last_testscript_closed() is closed


def test_new_root_holds_an_unnamed_testsuite_and_no_tree():
    root = Kelvo()
    assert root.get_dom() is None and root.tag == "kelvo"
    assert type(root.testsuite) is SuiteElement and root.testsuite.initinfo.name is None


def test_generate_dom_builds_the_root_with_its_namespaces_and_the_testsuite():
    root = Kelvo()
    tree = root.generate_dom()
    assert tree.tag == "kelvo" and root.get_dom() is tree
    assert list(tree.attrib.items()) == [
        ("xmlns", NAMESPACE),
        ("xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance"),
        ("xmlns:schemaLocation", NAMESPACE + ".xsd"),
    ]
    assert [child.tag for child in tree] == ["testsuite"]


def test_generate_dom_renders_the_current_testsuite_into_a_fresh_tree():
    root = Kelvo()
    first = root.generate_dom()
    root.testsuite = SuiteElement()
    root.testsuite.initinfo.set_args(name="job2")
    second = root.generate_dom()
    assert second is not first and root.get_dom() is second
    assert first.find("testsuite/initinfo/name") is None
    assert second.find("testsuite/initinfo/name").text == "job2"


class FailingSuite(SuiteElement):
    def generate_dom(self, parent):
        raise RuntimeError("cannot render")


def test_failed_generate_dom_keeps_the_previous_tree():
    root = Kelvo()
    first = root.generate_dom()
    root.testsuite = FailingSuite()
    with pytest.raises(RuntimeError):
        root.generate_dom()
    assert root.get_dom() is first


def reference_text(root):
    """The reference pipeline: ElementTree text, parsed by minidom, pretty printed."""
    text = ET.tostring(root.generate_dom())
    return xml.dom.minidom.parseString(text).toprettyxml(indent="  ", encoding="UTF-8")


def test_get_dom_as_string_is_the_reference_text():
    root = Kelvo()
    root.testsuite = SuiteElement()
    root.testsuite.initinfo.set_args(name="job & <co>", host="h1")
    script = ScriptElement("/logs/client.log")
    root.testsuite.batchrun.add_testscript(script, "t1")
    script.add_testcase(tcid="tc1", name="Login")
    text = root.get_dom_as_string()
    assert text.startswith(b'<?xml version="1.0" encoding="UTF-8"?>\n<kelvo xmlns=')
    assert text == reference_text(root)


def test_get_dom_as_string_writes_the_last_built_tree():
    root = Kelvo()
    root.testsuite.initinfo.set_args(name="job1")
    tree = root.generate_dom()
    root.testsuite = SuiteElement()
    root.testsuite.initinfo.set_args(name="job2")
    text = root.get_dom_as_string()
    assert b"<name>job1</name>" in text and b"job2" not in text
    assert text == xml.dom.minidom.parseString(ET.tostring(tree)).toprettyxml(
        indent="  ", encoding="UTF-8")


def held_from_here():
    """The memory held by allocations made under this file's calls: not what
    another thread allocates meanwhile, such as pytest-xdist's channel taking
    the worker's next tests."""
    here = tracemalloc.Filter(True, __file__)
    return sum(trace.size for trace in tracemalloc.take_snapshot().filter_traces([here]).traces)


def growth_over_writes(write, root):
    """What the memory held from here grows by from 1,000 writes to 4,000,
    each count followed by a full collection."""
    tracemalloc.start()
    try:
        held_after = []
        for count in (1000, 4000):
            for _ in range(count):
                write(root)
            gc.collect()
            held_after.append(held_from_here())
    finally:
        tracemalloc.stop()
    return held_after[1] - held_after[0]


@pytest.mark.parametrize("write", [Kelvo.generate_dom, Kelvo.get_dom_as_string],
                         ids=["generate_dom", "get_dom_as_string"])
def test_writing_the_root_again_and_again_holds_no_memory(write):
    # The allocator's free lists and the collector's timing add a few
    # kilobytes either way, and so, once in a while, does another thread
    # that takes memory from the free lists meanwhile (pytest-xdist's
    # channel on a busy machine); a leak of even one small object per write
    # adds 3,000 of them every time: a growth past the bound is measured
    # again, up to three times in all.
    root = Kelvo()
    for _ in range(200):
        write(root)
    growths = [growth_over_writes(write, root)]
    while growths[-1] >= 32 * 1024 and len(growths) < 3:
        growths.append(growth_over_writes(write, root))
    assert growths[-1] < 32 * 1024, growths


def test_a_python_testsuite_override_is_written_by_the_root(own_rendering):
    root = Kelvo()
    root.testsuite = own_rendering(SuiteElement, "testsuite", "1")()
    assert root.get_dom_as_string().endswith(b'>\n  <testsuite own="1"/>\n</kelvo>\n')
    assert root.get_dom_as_string() == reference_text(root)


def test_to_xml_is_the_testsuites_xml():
    root = Kelvo()
    assert root.to_xml() == root.testsuite.xml()
    assert root.to_xml().startswith("<testsuite><starttime>")
