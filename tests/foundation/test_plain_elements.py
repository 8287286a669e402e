"""Elements are plain Python objects by every route a caller has: no route
crashes the process, no object an element holds is shared with another,
class attributes and subclasses act as on a plain class, and a render
leaves the tree holding what it held. Routes that could crash the process
run in an interpreter of their own, so that a crash fails the test."""
import collections
import copy
import datetime as dt
import gc
import json
import logging
import pickle
import subprocess
import sys
import textwrap
import tracemalloc
import types
from pathlib import Path
from unittest import mock

import pytest

from element_catalogue import (ELEMENT_CLASSES, RENDERS, SET_LOG, SUBCLASSES_OF, fixed_clock, make,
                               package_modules, plain_form, renders)
from velmora.kelvo.infra import XRef
from velmora.kelvo.tavdriver import TavDriver
from velmora.kelvo.testscript.result import Result
from velmora.kelvo.testscript.trialstage import TrialStage
from velmora.kelvo.toplevel import kelvonode
from velmora.kelvo.toplevel.kelvonode import KelvoNode

HERE = Path(__file__).parent
CLASS_IDS = [cls.__name__ for cls in ELEMENT_CLASSES]


@pytest.fixture(autouse=True)
def clock():
    with fixed_clock():
        yield


def run_isolated(code):
    """Runs `code` in a new interpreter beside the element catalogue (under
    -X dev when this one is) and returns what it printed; a crash or an
    uncaught error there fails the test."""
    options = ["-X", "dev"] if sys.flags.dev_mode else []
    done = subprocess.run([sys.executable, *options, "-c", textwrap.dedent(code)], cwd=HERE,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, f"exit status {done.returncode}\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    return done.stdout


# --- Descriptors refuse what they do not describe ----------------------------

FOREIGNERS = {
    "plain-class-with-that-method-cached": "[Plain]",
    "int-type-instance-and-own-class": "[int, 7, cls, object()]",
}


@pytest.mark.parametrize("foreigners", FOREIGNERS.values(), ids=FOREIGNERS.keys())
def test_a_class_attribute_with_set_or_delete_refuses_an_object_it_does_not_describe(foreigners):
    run_isolated(f"""
        import gc
        from element_catalogue import ELEMENT_CLASSES

        taken = []
        for cls in ELEMENT_CLASSES:
            for name, attribute in list(vars(cls).items()):
                kind = type(attribute)
                if not (hasattr(kind, "__set__") or hasattr(kind, "__delete__")):
                    continue
                # A plain class with a method of that name, which the type cache now holds.
                Plain = type("Plain", (), {{name: lambda self: "plain"}})
                assert getattr(Plain(), name)() == "plain"
                for foreign in {foreigners}:
                    for action in (lambda: kind.__delete__(attribute, foreign),
                                   lambda: kind.__set__(attribute, foreign, 5)):
                        try:
                            action()
                        except (TypeError, AttributeError):
                            continue
                        taken.append(f"{{cls.__name__}}.{{name}} took {{foreign!r}}")
                        getattr(Plain(), name, None)
                        gc.collect()
        assert not taken, taken
    """)


# --- A key whose comparison runs code ----------------------------------------

@pytest.mark.parametrize("field", ["trialstages", "extra", "xref"])
def test_a_key_whose_comparison_runs_code_meets_plain_values_throughout(field):
    run_isolated(f"""
        import gc, threading
        from unittest import mock
        from element_catalogue import plain_form, renders
        from velmora.kelvo.testscript.trialstage import TrialStage

        FIELD = {field!r}
        other, seen = TrialStage(), []
        expected = plain_form(getattr(TrialStage(), FIELD))

        def look():
            # What the world looks like while the key compares itself.
            elsewhere = []
            thread = threading.Thread(target=lambda: elsewhere.append(plain_form(getattr(other, FIELD))))
            thread.start()
            thread.join()
            with mock.patch.object(TrialStage, FIELD, None, create=True):
                made = TrialStage()
            return (plain_form(getattr(other, FIELD)), plain_form(getattr(made, FIELD)),
                    plain_form(getattr(TrialStage(), FIELD)), elsewhere[0], gc.isenabled())

        class Colliding(str):
            def __hash__(self):
                return hash(FIELD)

            def __eq__(self, other_key):
                if len(seen) < 50:
                    seen.append(look())
                return str.__eq__(self, other_key)

        step = TrialStage()
        vars(step)[Colliding("collides")] = "value"
        assert plain_form(getattr(step, FIELD)) == expected
        renders(step)
        gc.collect()
        assert seen and all(entry == (expected,) * 4 + (True,) for entry in seen), seen
        assert plain_form(getattr(other, FIELD)) == expected and gc.isenabled()
    """)


# --- Rebinding kelvonode's module attributes ---------------------------------

# Other modules derive their classes from KelvoNode by that name, as Python
# modules that import it would: rebinding it is no route to test.
REBOUND = [name for name in dir(kelvonode) if not name.startswith("__") and name != "KelvoNode"]

REBIND_THEN_IMPORT = """
    import gc, importlib, json
    from velmora.kelvo.toplevel import kelvonode

    NAME, MODULES = {name!r}, {modules!r}
    if NAME:
        kept = getattr(kelvonode, NAME)
        setattr(kelvonode, NAME, type("Stranger", (), {{}}))
        for module in MODULES:
            try:
                importlib.import_module(module)
            except Exception:
                pass
        setattr(kelvonode, NAME, kept)
        gc.collect()
    import element_catalogue as catalogue

    with catalogue.fixed_clock():
        print(json.dumps({{cls.__qualname__: repr((catalogue.plain_form(catalogue.make(cls)),
                                                   catalogue.renders(catalogue.make(cls))))
                           for cls in catalogue.ELEMENT_CLASSES}}))
    gc.collect()
"""


@pytest.fixture(scope="module")
def unbroken_elements():
    """Every class's new element and render, in an interpreter where nothing was rebound."""
    return json.loads(run_isolated(REBIND_THEN_IMPORT.format(name="", modules=[])))


@pytest.mark.parametrize("name", REBOUND)
def test_rebinding_a_kelvonode_attribute_before_importing_other_modules_breaks_nothing(name, unbroken_elements):
    modules = [module.__name__ for module in package_modules() if module is not kelvonode]
    assert json.loads(run_isolated(REBIND_THEN_IMPORT.format(name=name, modules=modules))) == unbroken_elements


# --- Nothing is shared --------------------------------------------------------

def kept_by_deepcopy(value):
    """Whether a deep copy is the object itself (texts, numbers, enumeration
    members, loggers, functions): what a plain object may share."""
    try:
        return copy.deepcopy(value) is value
    except Exception:  # an object that refuses copying is no plain value
        return False


# Values that never change, though a deep copy makes them anew.
UNCHANGING = (dt.date, dt.time, dt.timedelta)


def held(element):
    """The changeable objects an element holds, by id: everything
    `gc.get_referents` reaches from it that a deep copy would not keep
    (tuples are looked into), classes and modules aside."""
    found, seen, todo = {}, set(), [element]
    while todo:
        value = todo.pop()
        if id(value) in seen or isinstance(value, (type, types.ModuleType, *UNCHANGING)):
            continue
        seen.add(id(value))
        if value is not element and kept_by_deepcopy(value):
            continue
        if not isinstance(value, (tuple, frozenset)):
            found[id(value)] = value
        todo.extend(gc.get_referents(value))
    return found


@pytest.mark.parametrize("cls", ELEMENT_CLASSES, ids=CLASS_IDS)
def test_two_new_elements_hold_nothing_in_common(cls):
    one, other = make(cls), make(cls)
    common = held(one).keys() & held(other).keys()
    assert not common, [type(held(one)[key]).__name__ for key in common]


def test_changing_what_gc_finds_leaves_new_elements_unchanged():
    run_isolated("""
        import gc
        import element_catalogue as catalogue
        from test_plain_elements import held
        from velmora.kelvo.toplevel.kelvonode import KelvoNode

        def new_elements():
            with catalogue.fixed_clock():
                return {cls: (catalogue.plain_form(catalogue.make(cls)), catalogue.renders(catalogue.make(cls)))
                        for cls in catalogue.ELEMENT_CLASSES}

        def change(value):
            if isinstance(value, list):
                list.append(value, "changed")
            elif isinstance(value, dict):
                dict.__setitem__(value, "changed", "changed")
            elif isinstance(value, KelvoNode):
                for name, field in list(vars(value).items()):
                    if isinstance(field, str):
                        object.__setattr__(value, name, "changed")

        before = new_elements()
        with catalogue.fixed_clock():
            roots = [catalogue.make(cls) for cls in catalogue.ELEMENT_CLASSES]
        roots += [value for value in gc.get_objects() if isinstance(value, KelvoNode)]
        reached = {}
        for root in roots:
            reached.update(held(root))
        for value in reached.values():
            change(value)
        after = new_elements()
        changed = [cls.__name__ for cls in before if before[cls] != after[cls]]
        assert not changed, changed
    """)


# --- Renders with a Python generate_dom ---------------------------------------

def holders_of(sub_cls):
    """(class, field) for every element class whose new element holds a `sub_cls` element."""
    return [pytest.param(cls, name, id=f"{cls.__name__}-{name}") for cls in ELEMENT_CLASSES
            for name, value in vars(make(cls)).items() if type(value) is sub_cls]


@pytest.mark.parametrize("render", RENDERS.values(), ids=RENDERS.keys())
@pytest.mark.parametrize("cls, field", holders_of(XRef))
def test_a_python_generate_dom_writing_its_fields_changes_only_the_rendered_element(cls, field, render):
    native = XRef.generate_dom

    def fill_line(self, parent):
        if not self.line:
            self.line = "0"
        return native(self, parent)

    rendered, sibling = make(cls), make(cls)
    before = renders(sibling)
    with mock.patch.object(XRef, "generate_dom", fill_line):
        render(rendered)
    assert getattr(rendered, field).line == "0"
    assert getattr(sibling, field).line == "" and getattr(make(cls), field).line == ""
    assert renders(sibling) == before == renders(make(cls))


# --- Declaring fields ---------------------------------------------------------

def test_no_helper_of_kelvonode_makes_elements_share_a_default():
    """Whatever kelvonode offers to declare a subclass's fields with (for
    its class, then for each new element), each element gets its own values."""
    helpers = [helper for name, helper in vars(kelvonode).items()
               if not name.startswith("__") and callable(helper) and not isinstance(helper, type)]

    def offer(*arguments, **defaults):
        for helper in helpers:
            try:
                helper(*arguments, **defaults)
            except Exception:  # not a helper that declares fields
                pass

    class Declared(KelvoNode):
        def __init__(self):
            offer(self, "extra", "tags")

    offer(Declared, extra=collections.OrderedDict(), tags=set())
    one, other = Declared(), Declared()
    shared = [name for name in ("extra", "tags")
              if hasattr(one, name) and getattr(one, name) is getattr(other, name)]
    assert not shared


# --- Class assignment and class attributes ------------------------------------

class PlainNode(KelvoNode):
    """A Python element class of no fields of its own."""


def class_changes():
    for cls in ELEMENT_CLASSES:
        for target in (PlainNode, TrialStage if cls is Result else Result):
            yield pytest.param(cls, target, id=f"{cls.__name__}-to-{target.__name__}")


@pytest.mark.parametrize("cls, target", list(class_changes()))
def test_class_assignment_keeps_the_values(cls, target):
    expected = {name: plain_form(value) for name, value in vars(make(cls)).items()}
    element = make(cls)
    element.__class__ = target
    assert {name: plain_form(getattr(element, name)) for name in expected} == expected
    for name in expected:
        value = getattr(element, name)
        if isinstance(value, list):
            value.append("added")
        elif isinstance(value, dict):
            value["added"] = "added"
    element.__class__ = cls
    assert renders(element) == renders(element)  # renders as its class again, crash-free


def field_cases():
    for cls in ELEMENT_CLASSES:
        for name in vars(make(cls)):
            yield pytest.param(cls, name, id=f"{cls.__name__}-{name}")


@pytest.mark.parametrize("cls, name", list(field_cases()))
def test_a_patched_class_attribute_leaves_instance_values_and_the_constructor_working(cls, name):
    existing = make(cls)
    expected, rendered = plain_form(make(cls)), renders(make(cls))
    for value in (None, {"patched": True}):
        with mock.patch.object(cls, name, value, create=True):
            assert plain_form(existing) == expected
            assert plain_form(make(cls)) == expected and renders(make(cls)) == rendered
        assert plain_form(existing) == expected and renders(make(cls)) == rendered


# --- Subclasses with their own attribute setting and pickled state ------------

@pytest.mark.parametrize("cls", ELEMENT_CLASSES, ids=CLASS_IDS)
def test_a_subclass_setattr_is_called_for_every_field_and_only_when_set(cls):
    sets_fields = SUBCLASSES_OF[cls][1]
    SET_LOG.clear()
    element = make(sets_fields)
    assert list(dict.fromkeys(SET_LOG)) == list(vars(element))
    SET_LOG.clear()
    for name in list(vars(make(cls))):
        getattr(element, name)
    assert SET_LOG == []


DUPLICATES = {"deepcopy": copy.deepcopy,
              **{f"pickle-{protocol}": (lambda element, protocol=protocol:
                                        pickle.loads(pickle.dumps(element, protocol)))
                 for protocol in range(pickle.HIGHEST_PROTOCOL + 1)}}


@pytest.mark.parametrize("duplicate", DUPLICATES.values(), ids=DUPLICATES.keys())
@pytest.mark.parametrize("cls", ELEMENT_CLASSES, ids=CLASS_IDS)
def test_a_subclass_getstate_of_the_plain_state_pickles_and_deep_copies(cls, duplicate):
    keeps_state = SUBCLASSES_OF[cls][3]
    element = make(keeps_state)
    back = duplicate(element)
    assert type(back) is keeps_state
    assert plain_form(back) == plain_form(element) and renders(back) == renders(element)


# --- Renders leave the tree holding what it held ------------------------------

def build_job(driver, testcases):
    """A job of the root client ("h", "1") with `testcases` testcases, each
    with a section holding a step and run-information entries, and a
    subtest; the returned client struct."""
    client = {"clienthost": "h", "pid": "1"}
    driver.register_client("h", "1", "nohost", "0")

    def call(request, **values):
        return getattr(driver, request)(dict(client, **values))

    call("start_testsuite", name="job1", submitter="tester", user="tester", archivefile="a.zip")
    call("start_batchrun")
    call("start_testscript", logfilepath="", taskid="task1")
    for number in range(testcases):
        call("start_testcase", tcid=f"tc{number}", logfilepath="")
        call("start_trialsegment", sectionid="setup", logfilepath="",
             runinfo={"comment": "c", "diag": "d", "error": {"cause": "script"}, "pause": {}})
        call("start_trialstage", id="s1", index="1", logfilepath="", name="step1", continue_=True)
        call("stop_trialstage")
        call("stop_trialsegment", result={"mode": "override", "value": "passed"})
        call("start_subtest", subtcid=f"st{number}", logfilepath="")
        call("stop_subtest")
        call("stop_testcase")
    return client


def send(driver, client, request, tmp_path):
    """Sends a report or query request with the values it needs."""
    values = {"generate_html_logs": {"file": str(tmp_path / "log.html")},
              "get_tc_result": {"tcid": "tc1"}, "get_subtc_result": {"subtcid": "st1"},
              "log_file_contains": {"msg": "x"}}
    method = getattr(driver, request)
    try:
        if request in ("generate_raskel_results", "generate_resultssummary"):
            method()
        elif request in ("generate_resultsdetails", "generate_resultsdetails_dom"):
            method(client["pid"])
        elif request == "get_raskel_resultrecord":
            method(next(value for value in gc.get_objects()
                        if type(value).__name__ == "TrialOutcome"))
        else:
            method(dict(client, **values.get(request, {})))
    except Exception:  # a request refused here must leave the tree as well
        pass


REPORTS = ["generate_resultsdetails", "generate_xml_reports", "generate_resultssummary", "generate_xunit",
           "generate_html_logs", "generate_script_report", "generate_diagnostics_report",
           "generate_raskel_report", "generate_raskel_results", "get_results", "get_summary",
           "get_summary_detail", "get_tc_result", "get_subtc_result", "get_raskel_resultrecord",
           "get_testsuite_info", "print_client_tree"]


@pytest.fixture
def unlogged():
    """No log records while memory is traced: the test run's own log capture keeps them."""
    logging.disable(logging.CRITICAL)
    yield
    logging.disable(logging.NOTSET)


def held_memory():
    """What tracemalloc sees held once garbage is collected and the
    interpreter's type attribute cache is emptied: that cache keeps up to a
    few thousand of the attribute names last looked up, a bounded amount
    per process that holds nothing of a tree."""
    gc.collect()
    sys._clear_type_cache()
    return tracemalloc.get_traced_memory()[0]


def traced(tmp_path, request_name, testcases):
    """The memory a job of `testcases` testcases holds, and what a request
    adds to what it holds, as tracemalloc sees them."""
    start = held_memory()
    driver = TavDriver(str(tmp_path / f"logs{testcases}"), "kelvo.log")
    client = build_job(driver, testcases)
    before = held_memory()
    send(driver, client, request_name, tmp_path)
    return before - start, held_memory() - before


@pytest.mark.parametrize("request_name", REPORTS)
def test_a_report_leaves_the_tree_holding_what_it_held(request_name, tmp_path, unlogged):
    """What a request keeps once per job (a table of texts, say) is no part
    of the tree: the growth judged is the part that grows with the tree."""
    warm = TavDriver(str(tmp_path / "warm"), "kelvo.log")
    send(warm, build_job(warm, 2), request_name, tmp_path)  # imports and caches of the request itself
    tracemalloc.start()
    try:
        small_tree, small_growth = traced(tmp_path, request_name, 20)
        large_tree, large_growth = traced(tmp_path, request_name, 160)
    finally:
        tracemalloc.stop()
    assert large_growth - small_growth <= 0.02 * (large_tree - small_tree), (
        small_tree, small_growth, large_tree, large_growth)
