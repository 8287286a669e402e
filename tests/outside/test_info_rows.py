"""The rows of the info elements: the orders that callers see, as literals,
the order in which `set_args` checks and applies its keys, and what the rows
derive for a class that declares them."""
import datetime as dt
import pathlib
import re
import textwrap
import traceback
from unittest import mock

import pytest

import velmora.kelvo.infoelement as infoelement_module
import velmora.kelvo.initinfo as initinfo_module
import velmora.kelvo.testscriptinitinfo.script as script_module
from velmora.kelvo import LoggingMode
from velmora.kelvo.exceptions.support_faults import MissingArgError, TypeMismatchError
from velmora.kelvo.infoelement import BY_OWN_INIT, InfoElement, field, fresh_field, into, key
from velmora.kelvo.infra import LogFile, XRef
from velmora.kelvo.initinfo import InitInfo
from velmora.kelvo.initinfo.id import Id
from velmora.kelvo.raskel import RaskelBlock
from velmora.kelvo.results.summary import Summary
from velmora.kelvo.runinfo import _KINDS, RunInfo
from velmora.kelvo.testscript import TestScript as ScriptElement
from velmora.kelvo.testscript.result import Result
from velmora.kelvo.testscriptinitinfo import ScriptInitInfo
from velmora.kelvo.testscriptinitinfo.script import Script
from velmora.kelvo.testsuite import TestSuite as SuiteElement
from velmora.kelvo.testsuite.batchrun import BatchRun
from velmora.kelvo.toplevel.plainroster import PlainRoster
from velmora.kelvo.tsinitinfo import SuiteInitInfo
from velmora.kelvo.tsinitinfo.orvotree import OrvoTree
from velmora.kelvo.tsinitinfo.params import Params
from velmora.kelvo.tsinitinfo.params.ceiling import Ceiling
from velmora.kelvo.tsinitinfo.params.report import ReportParams
from velmora.kelvo.tsinitinfo.params.report.faultwatch import FaultWatch

TEXT = str
# Each class: its tag, `children` and `args_table`.
DECLARED = {
    InitInfo: ("initinfo",
               ["id", "name", "description", "xref", "logfile", "specimen", "interface",
                "platform", "pargs", "swversion", "hwversion", "fwversion", "tstversion"],
               (("name", 0, TEXT), ("description", 0, TEXT), ("platform", 0, TEXT),
                ("pargs", 0, TEXT), ("swversion", 0, TEXT), ("hwversion", 0, TEXT),
                ("fwversion", 0, TEXT), ("tstversion", 0, TEXT), ("interface", 0, TEXT),
                ("specimen", 0, TEXT), ("variance", 0, TEXT), ("xref", 0, dict),
                ("logfile", 0, dict), ("id", 0, dict))),
    Id: ("id", ["idtypechoice", "idtypevalue", "variance", "tcr", "testplan", "md5", "raskel"],
         (("variance", 0, TEXT), ("tcr", 0, TEXT), ("testplan", 0, TEXT), ("md5", 0, TEXT),
          ("raskel", 0, dict))),
    RunInfo: ("runinfo", ["_entries"],
              (("abort", 0, dict), ("comment", 0, TEXT), ("diag", 0, TEXT), ("error", 0, dict),
               ("customEntry", 0, dict), ("customentry", 0, dict), ("pause", 0, dict),
               ("unpause", 0, [int, TEXT]))),
    Script: ("script", ["name", "path", "version", "sourcestore"],
             (("name", 0, TEXT), ("path", 0, TEXT), ("version", 0, TEXT),
              ("sourcestore", 0, dict))),
    ScriptInitInfo: ("initinfo", ["taskid", "script", "pargs", "logfile", "tavhandlers"],
                     (("taskid", 0, TEXT), ("pargs", 0, TEXT), ("script", 0, [dict, TEXT]),
                      ("logfile", 0, dict))),
    SuiteInitInfo: ("initinfo",
                    ["name", "jobid", "submitter", "user", "image", "testbed", "release", "hosts",
                     "params", "orvo"],
                    (("name", 0, TEXT), ("jobid", 0, TEXT), ("submitter", 0, TEXT),
                     ("user", 0, TEXT), ("image", 0, TEXT), ("testbed", 0, TEXT),
                     ("release", 0, TEXT), ("host", 0, TEXT), ("params", 0, dict),
                     ("orvo", 0, dict))),
    Params: ("params", ["rerun", "uniquetid", "cli", "reason", "max", "report"],
             (("cli", 0, TEXT), ("reason", 0, TEXT))),
    ReportParams: ("report",
                   ["type", "sort", "outofrange", "uniquesuites", "count_common_result_summary",
                    "faultwatch"],
                   (("type", 0, TEXT), ("faultwatch", 0, dict))),
    OrvoTree: ("orvo", ["path", "version", "packages"],
               (("path", 0, TEXT), ("version", 0, TEXT), ("packages", 0, list))),
    RaskelBlock: ("raskel", ["dnsname", "bgPost", "post", "attributes"],
                  (("dnsname", 0, TEXT), ("bgPost", 0, bool), ("post", 0, dict),
                   ("attributes", 0, list))),
    SuiteElement: ("testsuite",
                ["starttime", "initinfo", "setuphandlers", "clean", "prerunhandlers", "batchrun",
                 "postrunhandlers", "reporthandler", "summary", "abort", "messageenclosures",
                 "archivefile", "raskel", "stoptime", "runtime"],
                (("abort", 0, dict), ("messageEnclosures", 0, list), ("archivefile", 0, TEXT))),
    ScriptElement: ("testscript",
                 ["starttime", "initinfo", "pretesthandlers", "commonSetup", "commonVerify",
                  "commonModify", "testcases", "commonCleanup", "posttesthandlers", "result",
                  "summary", "stoptime", "runtime"],
                 (("taskid", 0, TEXT),)),
}


@pytest.mark.parametrize("cls", DECLARED, ids=lambda cls: cls.__name__)
def test_the_rows_give_the_declared_orders(cls):
    tag, children, args_table = DECLARED[cls]
    assert (cls().tag, cls.children, cls.args_table) == (tag, children, args_table)
    assert type(cls.children) is list and type(cls.args_table) is tuple


# What a new element holds of its own, in the order its constructor sets it:
# a value of a plain kind, or the class of the element, time or duration.
NO_TEXT = None
OWN_FIELDS = {
    InitInfo: [("id", Id), ("xref", XRef), ("logfile", LogFile)],
    Id: [("attrs", {"name": ""})],
    RunInfo: [],
    Script: [],
    SuiteInitInfo: [("tag", "initinfo"), ("name", NO_TEXT), ("jobid", NO_TEXT),
                    ("submitter", NO_TEXT), ("user", NO_TEXT), ("image", NO_TEXT),
                    ("testbed", NO_TEXT), ("release", NO_TEXT), ("hosts", PlainRoster),
                    ("params", Params), ("orvo", OrvoTree)],
    Params: [("tag", "params"), ("rerun", False), ("uniquetid", False), ("cli", NO_TEXT),
             ("reason", NO_TEXT), ("max", Ceiling), ("report", ReportParams)],
    ReportParams: [("tag", "report"), ("type", NO_TEXT), ("sort", False), ("outofrange", False),
                   ("uniquesuites", False), ("count_common_result_summary", True),
                   ("faultwatch", FaultWatch)],
    OrvoTree: [("tag", "orvo"), ("path", NO_TEXT), ("version", NO_TEXT), ("packages", [])],
    ScriptInitInfo: [("tag", "initinfo"), ("taskid", NO_TEXT), ("script", Script),
                     ("pargs", NO_TEXT), ("logfile", LogFile), ("tavhandlers", [])],
    RaskelBlock: [("tag", "raskel"), ("dnsname", NO_TEXT), ("bgPost", None), ("post", None),
                  ("attributes", [])],
    SuiteElement: [("tag", "testsuite"), ("starttime", dt.datetime), ("initinfo", SuiteInitInfo),
                   ("setuphandlers", []), ("clean", None), ("prerunhandlers", []),
                   ("batchrun", BatchRun), ("postrunhandlers", []), ("reporthandler", None),
                   ("summary", Summary), ("abort", None), ("messageenclosures", []),
                   ("archivefile", NO_TEXT), ("raskel", RaskelBlock), ("stoptime", dt.datetime),
                   ("runtime", dt.timedelta)],
    ScriptElement: [("tag", "testscript"), ("_logging", LoggingMode.SingleFile),
                    ("starttime", dt.datetime), ("initinfo", ScriptInitInfo),
                    ("pretesthandlers", []), ("commonSetup", []), ("commonVerify", []),
                    ("commonModify", []), ("testcases", []), ("commonCleanup", []),
                    ("posttesthandlers", []), ("result", Result), ("summary", Summary),
                    ("stoptime", dt.datetime), ("runtime", dt.timedelta),
                    ("_testcases_by_id", {}), ("_sections_by_id", {}), ("_subtests_by_id", {})],
}
PLAIN = (type(None), bool, str, list, dict, LoggingMode)


def held(value):
    return (type(value), value) if type(value) in PLAIN else type(value)


@pytest.mark.parametrize("cls", OWN_FIELDS, ids=lambda cls: cls.__name__)
def test_a_new_element_holds_its_own_fields_in_constructor_order(cls):
    assert [(name, held(value)) for name, value in vars(cls()).items()] == [
        (name, held(value) if type(value) in PLAIN else value)
        for name, value in OWN_FIELDS[cls]]


def test_the_run_information_kinds_keep_the_report_order():
    assert [(view, keys) for view, keys, _ in _KINDS] == [
        ("comments", ("comment",)), ("diags", ("diag",)), ("errors", ("error",)),
        ("customentries", ("customEntry", "customentry")), ("aborts", ("abort",)),
        ("pauses", ("pause",))]


# Two faulty values at once: the fault of the key that `set_args` checks first.
FIRST_FAULT = {
    "runinfo-error-before-abort": (RunInfo, {"abort": {"condition": 1}, "error": {}},
                                   MissingArgError, "cause"),
    "initinfo-xref-before-id": (InitInfo, {"id": {"md5": 1}, "xref": {"line": "x"}},
                                TypeMismatchError, "line"),
    "initinfo-logfile-before-id": (InitInfo, {"id": {"md5": 1}, "logfile": {"begin": []}},
                                   TypeMismatchError, "begin"),
}


@pytest.mark.parametrize("cls, fields, error, named", FIRST_FAULT.values(), ids=FIRST_FAULT.keys())
def test_set_args_checks_its_keys_in_the_order_of_its_rows(cls, fields, error, named):
    with pytest.raises(error, match=named):
        cls().set_args(**fields)


def recording(cls, label, log):
    """A subclass of `cls` whose elements log each field set on them."""
    def __setattr__(self, name, value):
        log.append(f"{label}{name}")
        super(logged, self).__setattr__(name, value)

    logged = type(cls.__name__, (cls,), {"__setattr__": __setattr__})
    return logged


class MarkedPart(InfoElement):
    _rows = (field("mark", key=str),)


def init_info_with_recorded_parts(log):
    info = recording(InitInfo, "", log)()
    for name, cls in (("id", Id), ("xref", MarkedPart), ("logfile", MarkedPart)):
        object.__setattr__(info, name, recording(cls, name + ".", log)())
    return info


class LoggedList(list):
    log = None

    def extend(self, items):
        self.log.append("messageenclosures+")
        super().extend(items)


def suite_with_recorded_enclosures(log):
    suite = recording(SuiteElement, "", log)()
    object.__setattr__(suite, "messageenclosures", LoggedList())
    suite.messageenclosures.log = log
    return suite


# Every key at once: what `set_args` sets, in the order a subclass sees it.
APPLY_ORDER = {
    "initinfo": (init_info_with_recorded_parts,
                 dict(name="n", description="d", platform="p", pargs="a", swversion="s",
                      hwversion="h", fwversion="f", tstversion="t", interface="i", specimen="u",
                      variance="v", xref={"mark": "x"}, logfile={"mark": "l"}, id={"tcr": "T"}),
                 ["name", "description", "platform", "pargs", "swversion", "hwversion",
                  "fwversion", "tstversion", "xref.mark", "logfile.mark", "id.tcr",
                  "id.variance", "specimen", "interface"]),
    "testsuite": (suite_with_recorded_enclosures,
                  dict(abort={"type": "halt"}, messageEnclosures=["a.log"], archivefile="a.tgz"),
                  ["archivefile", "abort", "messageenclosures+"]),
}


@pytest.mark.parametrize("make, fields, order", APPLY_ORDER.values(), ids=APPLY_ORDER.keys())
def test_set_args_applies_its_keys_in_the_order_a_subclass_sees(make, fields, order):
    log = []
    element = make(log)
    log.clear()
    element.set_args(**fields)
    assert log == order


def test_the_top_level_variance_wins_over_the_id_struct():
    info = InitInfo()
    info.set_args(id={"variance": "inner", "tcr": "T-1"}, variance="top")
    assert (info.id.variance, info.id.tcr) == ("top", "T-1")


def test_the_constructor_reads_its_makers_from_the_module_at_each_call():
    class Marked(XRef):
        pass

    with mock.patch.object(initinfo_module, "XRef", Marked):
        assert type(InitInfo().xref) is Marked
    assert type(InitInfo().xref) is XRef


def test_a_failing_constructor_names_the_field_in_the_traceback():
    def broken():
        raise ValueError("no time")

    with mock.patch.object(initinfo_module, "XRef", broken), pytest.raises(ValueError) as failed:
        InitInfo()
    assert "while making the field InitInfo.xref" in "".join(
        traceback.format_exception(failed.value))


README = pathlib.Path(__file__).parents[2] / "README.md"


def readme_example():
    """The README's example of a field added to an info element: its block
    of rows and the field rows that its text gives for a list and an element
    of each script's own, each made as the script's module would make it."""
    text = README.read_text(encoding="utf-8").split("Adding a field to an info element", 1)[1]
    text = text.split("\n- ", 1)[0]
    namespace = {**vars(infoelement_module), **vars(script_module), "XRef": XRef}
    exec(textwrap.dedent(re.search(r"```python\n(.*?)```", text, re.S).group(1)), namespace)
    more = tuple(eval(row, namespace) for row in re.findall(r"`(fresh_field\(.*?\))`", text))
    return namespace["_rows"], more


README_ROWS, README_MORE = readme_example()


class Checked(Script):
    """A script with the README's new field and its list of each script's own."""

    _rows = README_ROWS + README_MORE[:1]


def test_the_readme_example_adds_one_row_to_the_script_rows_as_they_stand():
    # (an `apply` made by `filled_by` is a new function at each call)
    assert ([row._replace(apply=None) for row in README_ROWS[:-1]],
            [row.name for row in README_MORE]) == (
        [row._replace(apply=None) for row in Script._rows], ["mirrors", "origin"])
    origin = type("Origin", (Script,), {"_rows": Script._rows + README_MORE[1:]})()
    origin.set_args(origin={"line": 3})
    assert (type(origin.origin), origin.origin.line) == (XRef, 3)


def test_a_row_added_to_a_class_gives_its_field_key_and_rendering(xml):
    script, other = Checked(), Checked()
    assert (Checked.children[-2:], Checked.args_table) == (
        ["checksum", "mirrors"], Script.args_table + (("checksum", 0, str),))
    assert (Checked.checksum, vars(script), script.mirrors is not other.mirrors) == (
        None, {"mirrors": []}, True)
    script.set_args(checksum="ab12", name="a.tst")
    script.mirrors.append("m1")
    assert xml(script) == ("<script><name>a.tst</name><checksum>ab12</checksum>"
                           "<mirrors>m1</mirrors></script>")
    with pytest.raises(TypeMismatchError):
        script.set_args(checksum=1)


def declare(**namespace):
    return type("Declared", (InfoElement,), namespace)


@pytest.mark.parametrize("namespace, message", [
    ({"_rows": (field("a", key=str), key("b", str, None)), "_args_order": ("b", "a")},
     r"_args_order restates its rows' names: give the rows that go elsewhere a check= stage"),
    ({"_rows": (field("a"), field("b")), "children": ["b", "a"]},
     r"children restates its rows' names: .* a render= stage"),
    ({"_rows": (field("a", key=str, plan="last"),)},
     r"the plan stage of 'a' must be a whole number, not 'last'"),
    ({"_rows": (fresh_field("a", BY_OWN_INIT),)}, "made BY_OWN_INIT but no __init__"),
    ({"_rows": (fresh_field("a", list),), "__init__": lambda self: None},
     "writes its own __init__, which its rows would replace"),
    ({"_rows": (fresh_field("not a name", list),)}, "field name 'not a name' is no identifier"),
    ({"_rows": (fresh_field("class", list),)}, "field name 'class' is no identifier"),
    ({"_rows": (fresh_field("a", list),), "_init_parameters": (("a=print()", 0),)},
     r"field name 'a=print\(\)' is no identifier"),
    ({"_rows": (key("v", str, into("a")), field("a", key=dict))},
     "'v' is stored into 'a' before 'a' is planned"),
], ids=["args-order-given", "children-given", "stage-no-number", "own-init-missing",
        "own-init-replaced",
        "field-name", "keyword-field-name", "parameter-name",
        "into-before-its-target"])
def test_rows_that_derive_nothing_sound_are_refused_at_class_creation(namespace, message):
    with pytest.raises(TypeError, match=message):
        declare(**namespace)


# A caller's subclass may hold class attributes of these names for its own
# purpose: the info classes declare theirs under private names.
CALLERS_OWN = {"rows": 5, "init_parameters": 5, "plan_order": ("x",), "args_order": None}
# Each class with what its constructor is given and values for `set_args`.
CALLER_BASES = {
    InitInfo: ((), dict(name="n", variance="v", xref={"line": 3}, id={"tcr": "T"})),
    RunInfo: ((), dict(comment="c", error={"cause": "info"})),
    ScriptInitInfo: (("a.log",), dict(taskid="t", script="a.tst", logfile={"begin": 3})),
}


@pytest.mark.parametrize("name", CALLERS_OWN)
@pytest.mark.parametrize("base", CALLER_BASES, ids=lambda cls: cls.__name__)
def test_a_callers_subclass_keeps_its_own_attribute_and_behaves_as_its_base(base, name, xml):
    arguments, fields = CALLER_BASES[base]
    own = type("Own", (base,), {name: CALLERS_OWN[name]})
    mine, theirs = own(*arguments), base(*arguments)
    assert getattr(own, name) == CALLERS_OWN[name]
    assert (own.children, own.args_table) == (base.children, base.args_table)
    assert (list(vars(mine)), xml(mine)) == (list(vars(theirs)), xml(theirs))
    mine.set_args(**fields)
    theirs.set_args(**fields)
    assert (list(vars(mine)), xml(mine)) == (list(vars(theirs)), xml(theirs))


@pytest.mark.parametrize("rows, found", [
    (5, "a value of type int"),
    ([field("a")], "a value of type list"),
    ((field("a"), "b"), "a tuple that holds 'b'"),
], ids=["int", "list-of-rows", "stray-item"])
def test_rows_that_are_no_tuple_of_row_are_refused_by_name(rows, found):
    with pytest.raises(TypeError) as refused:
        declare(_rows=rows)
    assert str(refused.value) == ("Declared._rows must be a tuple of Row (made by field,"
                                  " instance_field, fresh_field, text_fields or key),"
                                  f" not {found}")
