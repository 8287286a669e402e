"""The rows of the info elements: the orders that callers see, as literals,
the order in which `set_args` checks and applies its keys, and what the rows
derive for a class that declares them."""
from unittest import mock

import pytest

import velmora.kelvo.initinfo as initinfo_module
from velmora.kelvo.exceptions.support_faults import MissingArgError, TypeMismatchError
from velmora.kelvo.infoelement import BY_OWN_INIT, InfoElement, field, fresh_field, key
from velmora.kelvo.infra import XRef
from velmora.kelvo.initinfo import InitInfo
from velmora.kelvo.initinfo.id import Id
from velmora.kelvo.raskel import RaskelBlock
from velmora.kelvo.runinfo import _KINDS, RunInfo
from velmora.kelvo.testscript import TestScript as ScriptElement
from velmora.kelvo.testscriptinitinfo import ScriptInitInfo
from velmora.kelvo.testscriptinitinfo.script import Script
from velmora.kelvo.testsuite import TestSuite as SuiteElement
from velmora.kelvo.tsinitinfo import SuiteInitInfo
from velmora.kelvo.tsinitinfo.orvotree import OrvoTree
from velmora.kelvo.tsinitinfo.params import Params
from velmora.kelvo.tsinitinfo.params.report import ReportParams

TEXT = str
# Each class: its tag, `children`, `args_table` and the fields that its
# constructor makes, in order.
DECLARED = {
    InitInfo: ("initinfo",
               ["id", "name", "description", "xref", "logfile", "specimen", "interface",
                "platform", "pargs", "swversion", "hwversion", "fwversion", "tstversion"],
               (("name", 0, TEXT), ("description", 0, TEXT), ("platform", 0, TEXT),
                ("pargs", 0, TEXT), ("swversion", 0, TEXT), ("hwversion", 0, TEXT),
                ("fwversion", 0, TEXT), ("tstversion", 0, TEXT), ("interface", 0, TEXT),
                ("specimen", 0, TEXT), ("variance", 0, TEXT), ("xref", 0, dict),
                ("logfile", 0, dict), ("id", 0, dict)),
               ["id", "xref", "logfile"]),
    Id: ("id", ["idtypechoice", "idtypevalue", "variance", "tcr", "testplan", "md5", "raskel"],
         (("variance", 0, TEXT), ("tcr", 0, TEXT), ("testplan", 0, TEXT), ("md5", 0, TEXT),
          ("raskel", 0, dict)),
         ["attrs"]),
    RunInfo: ("runinfo", ["_entries"],
              (("abort", 0, dict), ("comment", 0, TEXT), ("diag", 0, TEXT), ("error", 0, dict),
               ("customEntry", 0, dict), ("customentry", 0, dict), ("pause", 0, dict),
               ("unpause", 0, [int, TEXT])),
              []),
    Script: ("script", ["name", "path", "version", "sourcestore"],
             (("name", 0, TEXT), ("path", 0, TEXT), ("version", 0, TEXT), ("sourcestore", 0, dict)),
             []),
    ScriptInitInfo: ("initinfo", ["taskid", "script", "pargs", "logfile", "tavhandlers"],
                     (("taskid", 0, TEXT), ("pargs", 0, TEXT), ("script", 0, [dict, TEXT]),
                      ("logfile", 0, dict)),
                     ["script", "logfile", "tavhandlers"]),
    SuiteInitInfo: ("initinfo",
                    ["name", "jobid", "submitter", "user", "image", "testbed", "release", "hosts",
                     "params", "orvo"],
                    (("name", 0, TEXT), ("jobid", 0, TEXT), ("submitter", 0, TEXT),
                     ("user", 0, TEXT), ("image", 0, TEXT), ("testbed", 0, TEXT),
                     ("release", 0, TEXT), ("host", 0, TEXT), ("params", 0, dict),
                     ("orvo", 0, dict)),
                    ["hosts", "params", "orvo"]),
    Params: ("params", ["rerun", "uniquetid", "cli", "reason", "max", "report"],
             (("cli", 0, TEXT), ("reason", 0, TEXT)),
             ["max", "report"]),
    ReportParams: ("report",
                   ["type", "sort", "outofrange", "uniquesuites", "count_common_result_summary",
                    "faultwatch"],
                   (("type", 0, TEXT), ("faultwatch", 0, dict)),
                   ["faultwatch"]),
    OrvoTree: ("orvo", ["path", "version", "packages"],
               (("path", 0, TEXT), ("version", 0, TEXT), ("packages", 0, list)),
               ["packages"]),
    RaskelBlock: ("raskel", ["dnsname", "bgPost", "post", "attributes"],
                  (("dnsname", 0, TEXT), ("bgPost", 0, bool), ("post", 0, dict),
                   ("attributes", 0, list)),
                  ["attributes"]),
    SuiteElement: ("testsuite",
                ["starttime", "initinfo", "setuphandlers", "clean", "prerunhandlers", "batchrun",
                 "postrunhandlers", "reporthandler", "summary", "abort", "messageenclosures",
                 "archivefile", "raskel", "stoptime", "runtime"],
                (("abort", 0, dict), ("messageEnclosures", 0, list), ("archivefile", 0, TEXT)),
                ["starttime", "initinfo", "setuphandlers", "prerunhandlers", "batchrun",
                 "postrunhandlers", "summary", "messageenclosures", "raskel", "stoptime",
                 "runtime"]),
    ScriptElement: ("testscript",
                 ["starttime", "initinfo", "pretesthandlers", "commonSetup", "commonVerify",
                  "commonModify", "testcases", "commonCleanup", "posttesthandlers", "result",
                  "summary", "stoptime", "runtime"],
                 (("taskid", 0, TEXT),),
                 ["_logging", "starttime", "initinfo", "pretesthandlers", "commonSetup",
                  "commonVerify", "commonModify", "testcases", "commonCleanup",
                  "posttesthandlers", "result", "summary", "stoptime", "runtime",
                  "_testcases_by_id", "_sections_by_id", "_subtests_by_id"]),
}


@pytest.mark.parametrize("cls", DECLARED, ids=lambda cls: cls.__name__)
def test_the_rows_give_the_declared_orders(cls):
    tag, children, args_table, made = DECLARED[cls]
    assert (cls.tag, cls.children, cls.args_table, list(vars(cls()))) == (
        tag, children, args_table, made)
    assert type(cls.children) is list and type(cls.args_table) is tuple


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


class Checked(Script):
    """A script with two more fields, as the README's example adds them."""

    rows = Script.rows + (field("checksum", key=str), fresh_field("mirrors", list))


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
    ({"rows": (field("a", key=str), key("b", str, None)), "args_order": ("a",)},
     r"args_order \('a',\) does not name \['a', 'b'\] once each"),
    ({"rows": (field("a"), field("b")), "children": ["a", "a"]}, r"children .* once each"),
    ({"rows": (fresh_field("a", BY_OWN_INIT),)}, "made BY_OWN_INIT but no __init__"),
    ({"rows": (fresh_field("not a name", list),)}, "field name 'not a name' is no identifier"),
], ids=["args-order-misses-a-key", "children-twice", "own-init-missing", "field-name"])
def test_rows_that_derive_nothing_sound_are_refused_at_class_creation(namespace, message):
    with pytest.raises(TypeError, match=message):
        declare(**namespace)
