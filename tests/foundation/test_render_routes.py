"""Renders act as plain Python code would on the same elements: they take
each operation as the instance answers it, read the tag before the
attributes, hand every sink a dict of its own, keep no table that Python
can change, survive Python code that changes the mappings being read, and
leave the tree holding what it held. Routes that could crash the process
run in an interpreter of their own."""
import gc
import textwrap
import tracemalloc
import types
import weakref
import xml.etree.ElementTree as ET

import pytest

from test_plain_elements import build_job, run_isolated
from velmora.kelvo.infra import LogFile
from velmora.kelvo.tavdriver import TavDriver
from velmora.kelvo.testscript.result import Result
from velmora.kelvo.testscript.trialstage import TrialStage
from velmora.kelvo.toplevel.kelvonode import KelvoNode, report_text


class Node(KelvoNode):
    """A generic-shaped element: tag, attributes and two simple children."""

    def __init__(self):
        self.tag = "n"
        self.attrs = {"a": "1"}
        self.first = "f"
        self.second = "s"


class Holder(KelvoNode):
    """A generic-shaped parent of one element, so that the child is rendered
    by the rendering walk, not by a direct call of its own `generate_dom`."""

    def __init__(self, child):
        self.tag = "holder"
        self.attrs = {}
        self.child = child


def shape(element):
    """An ElementTree element as nested tuples, white space of the indent left out."""
    text = (element.text or "").strip() or None
    return element.tag, dict(element.attrib), text, [shape(child) for child in element]


def rendered(element, route):
    """The shape of `element` written by the text writer, or built by the
    ElementTree rendering under a parent."""
    if route == "text":
        return shape(ET.fromstring(report_text(element).encode()))
    parent = ET.Element("parent")
    element.generate_dom(parent)
    ET.tostring(parent)  # every value can be written
    (built,) = parent
    return shape(built)


ROUTES = pytest.mark.parametrize("route", ["text", "etree"])


def holding(child, held_in):
    """A step that holds `child` in its list of steps or as a field, with
    the child's times, so that two holders made a second apart render alike."""
    step = TrialStage()
    step.starttime, step.stoptime = child.starttime, child.stoptime
    if held_in == "list":
        step.trialstages.append(child)
    else:
        step.runinfo = child
    return step


@ROUTES
@pytest.mark.parametrize("held_in", ["list", "field"])
def test_a_weak_proxy_of_an_element_renders_as_the_element(route, held_in):
    child = TrialStage()
    child.id = "inner"
    assert rendered(holding(weakref.proxy(child), held_in), route) == rendered(
        holding(child, held_in), route)


@ROUTES
def test_a_dead_weak_proxy_fails_the_render_as_reading_it_does(route):
    step = TrialStage()
    step.trialstages.append(weakref.proxy(TrialStage()))
    with pytest.raises(ReferenceError):
        rendered(step, route)

# --- Each operation as the instance answers it --------------------------------

# What an element's own operation does instead of the base one, and the
# child shape that the holder then shows.
OWN = {
    "get_tag": (lambda self: "own", ("own", {"a": "1"}, None, [("first", {}, "f", []),
                                                               ("second", {}, "s", [])])),
    "get_children": (lambda self: ["second"], ("n", {"a": "1"}, None, [("second", {}, "s", [])])),
    "generate_dom": (lambda self, parent: ET.SubElement(parent, "own"), ("own", {}, None, [])),
}


def base_operation(name):
    return vars(KelvoNode)[name]


def metaclass_property(name, own):
    """The class answers the base operation through a metaclass property; its
    instances find their own in the class body."""
    meta = type("Meta", (type,), {name: property(lambda cls: base_operation(name))})
    return meta("Answered", (Node,), {name: own})


def two_faced(name, own):
    """A descriptor that answers the class with the base operation and an
    instance with its own."""

    class TwoFaced:
        def __get__(self, instance, owner=None):
            return base_operation(name) if instance is None else types.MethodType(own, instance)

    return type("Answered", (Node,), {name: TwoFaced()})


TRICKS = {"metaclass-property": metaclass_property, "two-faced-descriptor": two_faced}


@ROUTES
@pytest.mark.parametrize("trick", TRICKS.values(), ids=TRICKS.keys())
@pytest.mark.parametrize("name", OWN)
def test_a_render_takes_each_operation_as_the_instance_answers_it(name, trick, route):
    own, child = OWN[name]
    cls = trick(name, own)
    assert getattr(cls, name) is base_operation(name)  # the class's answer
    holder = Holder(cls())
    assert rendered(holder, route) == ("holder", {}, None, [child])


class Name(str):
    """A field name that Python's lookups take as the text it holds."""


class Listed(Node):
    """Its children are declared, so that an operation set on an instance is
    not a child field as well."""

    children = ["first", "second"]


@ROUTES
@pytest.mark.parametrize("name", OWN)
def test_an_operation_set_on_the_instance_under_a_str_subclass_name_is_honoured(name, route):
    own, child = OWN[name]
    node = Listed()
    vars(node)[Name(name)] = types.MethodType(own, node)
    assert getattr(node, name).__func__ is own  # as Python finds it
    assert rendered(Holder(node), route) == ("holder", {}, None, [child])


@ROUTES
def test_a_native_shape_yields_to_a_generate_dom_set_under_a_str_subclass_name(route):
    result = Result()
    vars(result)[Name("generate_dom")] = lambda parent: ET.SubElement(parent, "own")
    assert rendered(Holder(result), route) == ("holder", {}, None, [("own", {}, None, [])])


@ROUTES
def test_a_class_that_gets_a_python_generate_dom_is_described_afresh(route):
    """The metaclass property gives the class a Python `generate_dom` the
    first time it is read, whoever reads it: a render that read it must not
    keep what it found before."""
    given = []

    def get_tag(cls):
        if not given:
            given.append(True)
            cls.generate_dom = lambda self, parent: ET.SubElement(parent, "own")
            cls.generate_dom  # the class is looked up again
        return base_operation("get_tag")

    Late = type("Meta", (type,), {"get_tag": property(get_tag)})("Late", (Node,), {})
    holder = Holder(Late())
    rendered(holder, route)
    Late.get_tag  # gives the class its Python generate_dom, if no render did
    assert rendered(holder, route) == ("holder", {}, None, [("own", {}, None, [])])


# --- Tag first, then attributes; a dict of its own for every sink ---------------

def writes_attrs(base):
    """A subclass of `base` whose tag is a property that records an attribute
    as it is read."""

    def tag(self):
        self.attrs["late"] = 1
        return "w"

    return type("WritesAttrs", (base,), {"tag": property(tag, lambda self, value: None)})


SHAPES = {"generic": KelvoNode, "result": Result, "logfile": LogFile}


@ROUTES
@pytest.mark.parametrize("base", SHAPES.values(), ids=SHAPES.keys())
def test_the_tag_is_read_before_the_attributes_and_every_value_converted(base, route):
    element = writes_attrs(base)()
    element.attrs = {"a": "b"}
    tag, attributes, _, _ = rendered(element, route)
    assert (tag, attributes) == ("w", {"a": "b", "late": "1"})


def test_the_elementtree_sink_hands_subelement_a_fresh_dict_every_time(monkeypatch):
    handed = []
    original = ET.SubElement

    def adding(parent, tag, attrib={}, **extra):
        handed.append(attrib)
        attrib["added"] = "x"
        return original(parent, tag, attrib, **extra)

    monkeypatch.setattr(ET, "SubElement", adding)
    result, node = Result(), Node()
    for element in (result, node, Holder(Node()), Holder(Node())):
        element.generate_dom(ET.Element("parent"))
    assert handed and len({id(attrib) for attrib in handed}) == len(handed)
    assert (result.attrs, node.attrs, Result().attrs) == ({"mode": "auto"}, {"a": "1"},
                                                          {"mode": "auto"})


def test_no_table_of_base_operations_is_reachable_from_python():
    """A dict found through gc that maps the base operations' names is
    changed: no later render of any class may change with it."""
    print(run_isolated("""
        import gc
        from velmora.kelvo.testscript.result import Result
        from velmora.kelvo.toplevel.kelvonode import KelvoNode, report_text

        class Own(Result):
            def get_tag(self):
                return "own"

        names = {"get_tag", "get_attrs", "get_unicode_attrs", "get_children"}
        for found in gc.get_objects():
            if type(found) is dict and set(found) == names:
                found["get_tag"] = Own.get_tag
        assert "<own" in report_text(Own()), report_text(Own())
    """))


# --- Python code that changes the mapping being read ------------------------------

# A value whose text conversion deletes every dict entry that holds it; its
# key is made at run time, so that only those dicts hold it and it is freed.
DELETES_ITS_ENTRIES = """
    import gc

    class Deleting:
        def __str__(self):
            for holder in gc.get_referrers(self):
                if type(holder) is dict:
                    for key in [key for key, value in holder.items() if value is self]:
                        del holder[key]
            # Texts of the key's size take the memory that a freed key leaves.
            fillers.extend("".join(["zz", str(number)]) for number in range(100))
            return "x"

    fillers = []

    def key():
        return "".join(["{name}", "2"])
"""

ATTRS_READ_BY_PYTHON_CODE = {
    "result-unicode-attrs": """
        from velmora.kelvo.testscript.result import Result
        element = Result()
        element.attrs = {key(): Deleting()}
        try:
            print(element.get_unicode_attrs())
        except RuntimeError:
            print({"mode2": "x"})
    """,
    "result-render": """
        from velmora.kelvo.testscript.result import Result
        from velmora.kelvo.toplevel.kelvonode import report_text
        element = Result()
        element.attrs = {key(): Deleting()}
        print(report_text(element))
    """,
    "result-etree": """
        import xml.etree.ElementTree as ET
        from velmora.kelvo.testscript.result import Result
        element = Result()
        element.attrs = {key(): Deleting()}
        parent = ET.Element("parent")
        element.generate_dom(parent)
        print(ET.tostring(parent, encoding="unicode"))
    """,
    "custom-entry-render": """
        from velmora.kelvo.runinfo.customentry import CustomEntry
        from velmora.kelvo.toplevel.kelvonode import report_text
        element = CustomEntry()
        element.attrs = {key(): Deleting()}
        print(report_text(element))
    """,
}
EXPECTED = {"result-unicode-attrs": {"mode2": "x"}, "result-render": {"mode2": "x"},
            "result-etree": {"mode2": "x"}, "custom-entry-render": {"name2": "x"}}


def printed_attributes(output):
    """The attributes printed: a dict's form, or those of the one element of an XML text."""
    if output.startswith("{"):
        return eval(output)
    root = ET.fromstring(output.encode())
    (element,) = [found for found in root.iter() if found.tag in ("result", "customEntry")]
    return element.attrib


@pytest.mark.parametrize("case", ATTRS_READ_BY_PYTHON_CODE, ids=ATTRS_READ_BY_PYTHON_CODE.keys())
def test_a_value_whose_text_deletes_its_own_entries_is_read_safely(case):
    name = "name" if case.startswith("custom") else "mode"
    code = (textwrap.dedent(DELETES_ITS_ENTRIES.format(name=name))
            + textwrap.dedent(ATTRS_READ_BY_PYTHON_CODE[case]))
    assert printed_attributes(run_isolated(code)) == EXPECTED[case]


# --- The diagnostics report builds no instance dicts ---------------------------

ERRORS_PER_TESTCASE = 5


def diagnosed_job(logsdir, testcases):
    """A job whose sections record errors, its test script and job execution
    closed, so that the testsuite is current; its driver and client struct."""
    driver = TavDriver(str(logsdir), "kelvo.log")
    client = build_job(driver, testcases)
    for testcase in driver._kelvo.testsuite.batchrun.testscripts[0].testcases:
        for _ in range(ERRORS_PER_TESTCASE):
            testcase.sections[0].runinfo.set_args(error={"cause": "script"})
    driver.stop_testscript(client)
    driver.stop_batchrun(dict(client, num_tasks=1))
    return driver, client


def held_by_report(tmp_path, testcases):
    """What the job holds, and what a diagnostics report adds to it."""
    gc.collect()
    start = tracemalloc.get_traced_memory()[0]
    driver, client = diagnosed_job(tmp_path / f"logs{testcases}", testcases)
    gc.collect()
    before = tracemalloc.get_traced_memory()[0]
    report = driver.generate_diagnostics_report(client)
    errors = report["batchrun"][0]["testcases"][-1]["sections"][0]["errors"]
    assert [error["cause"] for error in errors[-ERRORS_PER_TESTCASE:]] == ["script"] * ERRORS_PER_TESTCASE
    del report, errors
    gc.collect()
    return before - start, tracemalloc.get_traced_memory()[0] - before


def test_the_diagnostics_report_leaves_the_tree_holding_what_it_held(tmp_path):
    """Its errors and their log-file sections are read in place: a report
    that built their instance dicts would hold them with the tree. Measured in
    an interpreter of its own, so that the jobs made here leave nothing behind
    for other tests' measurements."""
    run_isolated(f"""
        import logging
        import tracemalloc
        from pathlib import Path
        from test_render_routes import held_by_report

        logging.disable(logging.CRITICAL)
        held_by_report(Path({str(tmp_path)!r}) / "warm", 2)
        tracemalloc.start()
        small_tree, small_growth = held_by_report(Path({str(tmp_path)!r}), 10)
        large_tree, large_growth = held_by_report(Path({str(tmp_path)!r}), 80)
        tracemalloc.stop()
        assert large_growth - small_growth <= 0.02 * (large_tree - small_tree), (
            small_tree, small_growth, large_tree, large_growth)
    """)
