"""Init and run information, ids, scripts and the testsuite's info blocks."""
import copy
import pickle

import pytest

from velmora.kelvo.exceptions.kelvo_faults import InvalidOptionError
from velmora.kelvo.exceptions.support_faults import MissingArgError, TypeMismatchError
from velmora.kelvo.initinfo import InitInfo
from velmora.kelvo.initinfo.id import Id
from velmora.kelvo.raskel import RaskelBlock
from velmora.kelvo.runinfo import RunInfo
from velmora.kelvo.testscriptinitinfo import ScriptInitInfo
from velmora.kelvo.testscriptinitinfo.script import Script
from velmora.kelvo.tsinitinfo import SuiteInitInfo
from velmora.kelvo.tsinitinfo.orvotree import OrvoTree

NEW_SHAPES = {
    "id": (Id, '<id name=""><idtypechoice /><idtypevalue /></id>'),
    "initinfo": (InitInfo, '<initinfo><id name=""><idtypechoice /><idtypevalue /></id><name />'
                           '<description /><xref><file /><line /></xref>'
                           '<logfile begin="0" size="-1" /></initinfo>'),
    "runinfo": (RunInfo, "<runinfo />"),
    "script": (Script, "<script />"),
    "script-initinfo": (lambda: ScriptInitInfo("/logs/a.log"),
                        '<initinfo><script /><logfile begin="0" size="-1">a.log</logfile></initinfo>'),
    "orvo": (OrvoTree, "<orvo />"),
    "raskel": (RaskelBlock, "<raskel />"),
}


@pytest.mark.parametrize("make, expected", NEW_SHAPES.values(), ids=NEW_SHAPES.keys())
def test_new_element_shape(xml, make, expected):
    assert xml(make()) == expected


# The init information a client sends for a testcase, among the keys of its request.
TESTCASE_INITINFO = {
    "name": "initinfo_name", "description": "initinfo_description",
    "fwversion": "fw", "hwversion": "hw", "swversion": "sw", "tstversion": "tst",
    "interface": "eth0", "platform": "platform", "pargs": "-v", "specimen": "dut-1",
    "logfile": {"begin": "55", "size": "10"}, "xref": {"file": "/init/info/file", "lone": "30"},
    "id": {"variance": "id_variance", "testplan": "id_testplan", "name": "ignored"},
    "clienthost": "h", "pid": "1", "tcid": "tc1", "comment": "run info's",
}


def test_initinfo_takes_its_own_keys_and_ignores_the_rest(dom):
    info = InitInfo()
    info.set_args(**TESTCASE_INITINFO)
    rendered = dom(info)
    assert [child.tag for child in rendered] == InitInfo.children
    assert [rendered.findtext(name) for name in ("name", "pargs", "tstversion", "xref/file")] == [
        "initinfo_name", "-v", "tst", "/init/info/file"]
    assert rendered.find("logfile").attrib == {"begin": "55", "size": "10"}
    assert rendered.find("specimen/value").text == "dut-1"
    assert rendered.find("interface/value").text == "eth0"
    assert (info.id.attrs["name"], info.id.variance, info.id.testplan) == (
        "", "id_variance", "id_testplan")


def test_top_level_variance_goes_to_the_id():
    info = InitInfo()
    info.set_args(variance="V1")
    assert info.id.variance == "V1"


INITINFO_FAILURES = {
    "name-int": ({"description": "d", "name": 1}, TypeMismatchError),
    "xref-text": ({"description": "d", "xref": "f"}, TypeMismatchError),
    "xref-line-text": ({"description": "d", "xref": {"line": "3"}}, TypeMismatchError),
    "logfile-none": ({"description": "d", "logfile": None}, TypeMismatchError),
    "id-md5-int": ({"description": "d", "xref": {"file": "f"}, "id": {"md5": 1}}, TypeMismatchError),
}


@pytest.mark.parametrize("fields, error", INITINFO_FAILURES.values(), ids=INITINFO_FAILURES.keys())
def test_initinfo_failure_changes_nothing(fails_unchanged, fields, error):
    fails_unchanged(InitInfo(), lambda info: info.set_args(**fields), error)


def test_initinfo_check_args_checks_without_changing():
    info = InitInfo()
    info.check_args(name="n", xref={"file": "f"})
    assert info.name == "" and info.xref.file == ""
    with pytest.raises(TypeMismatchError):
        info.check_args(xref={"line": "x"})


def test_id_keeps_its_raskel_keys_in_one_element(dom):
    test_id = Id()
    test_id.set_args(raskel={"config": "cfg"}, tcr="T-1")
    test_id.set_args(raskel={"case": "c-9"})
    rendered = dom(test_id)
    assert [child.tag for child in rendered] == ["idtypechoice", "idtypevalue", "tcr", "raskel"]
    assert [child.tag for child in rendered.find("raskel")] == ["case", "config"]


def test_runinfo_keeps_each_kind_of_entry_in_arrival_order(dom):
    info = RunInfo()
    info.set_args(comment="c1", diag="d1", clienthost="h", pid="1")
    info.set_args(comment="c2", customEntry={"name": "k", "value": "v", "clienthost": "h"},
                  abort={"condition": "cond", "abortfile": "/a"}, error={"cause": "device"})
    info.set_args(customentry={"name": "k2", "value": "v2"},
                  pause={"condition": "wait", "pausefile": "/p"})
    assert [child.tag for child in dom(info)] == [
        "comment", "comment", "diag", "error", "customEntry", "customEntry", "abort", "pause"]
    assert (info.comments, info.diags) == (("c1", "c2"), ("d1",))
    assert [entry.attrs["name"] for entry in info.customentries] == ["k", "k2"]
    assert info.aborts[0].isstarted() and info.pauses[0].isstarted()


@pytest.mark.parametrize("unpause", [1, "1"], ids=["int", "text"])
def test_unpause_ends_the_latest_open_pause(unpause):
    info = RunInfo()
    info.set_args(pause={"condition": "first"})
    info.set_args(pause={"condition": "second"})
    info.set_args(unpause=unpause)
    assert [pause.isstopped() for pause in info.pauses] == [False, True]
    info.set_args(unpause=unpause)
    info.set_args(unpause=unpause)
    assert [pause.isstopped() for pause in info.pauses] == [True, True]


# Each view of a run information and the setter call that adds to it.
VIEWS = {"comments": "comment", "diags": "diag", "errors": "error",
         "customentries": "customEntry", "aborts": "abort", "pauses": "pause"}

# Changes that a list would take; a view refuses each of them.
VIEW_CHANGES = {
    "append": lambda view: view.append("x"),
    "extend": lambda view: view.extend(["x"]),
    "insert": lambda view: view.insert(0, "x"),
    "item-set": lambda view: view.__setitem__(0, "x"),
    "item-delete": lambda view: view.__delitem__(0),
    "in-place-add": lambda view: view.__iadd__(["x"]),
    "clear": lambda view: view.clear(),
    "pop": lambda view: view.pop(),
}


def recorded_run_info():
    info = RunInfo()
    info.set_args(comment="c", diag="d", error={"cause": "script"},
                  customEntry={"name": "k", "value": "v"}, abort={}, pause={})
    return info


@pytest.mark.parametrize("change", VIEW_CHANGES.values(), ids=VIEW_CHANGES.keys())
@pytest.mark.parametrize("view", VIEWS, ids=VIEWS)
def test_a_view_refuses_a_change_and_says_how_to_add(xml, view, change):
    info = recorded_run_info()
    before = xml(info), [getattr(info, name) for name in VIEWS]
    with pytest.raises(TypeError, match=rf"read-only: add one with set_args\({VIEWS[view]}=\.\.\.\)"):
        change(getattr(info, view))
    assert (xml(info), [getattr(info, name) for name in VIEWS]) == before


@pytest.mark.parametrize("change", [lambda info: setattr(info, "errors", []),
                                    lambda info: delattr(info, "errors")], ids=["assign", "delete"])
def test_a_view_is_not_replaced(change):
    info = recorded_run_info()
    with pytest.raises(AttributeError, match=r"read-only view: add an entry with set_args\(error="):
        change(info)
    assert len(info.errors) == 1


def test_a_view_is_taken_at_its_read_and_copies_as_a_tuple():
    info = RunInfo()
    before = info.comments
    info.set_args(comment="c")
    assert (before, info.comments) == ((), ("c",))
    assert [type(copied) for copied in (copy.copy(info.comments), pickle.loads(pickle.dumps(info.comments)))] == [
        tuple, tuple]


RUNINFO_FAILURES = {
    "unpause-mapping": ({"comment": "c", "unpause": {}}, TypeMismatchError),
    "customentry-value-int": ({"comment": "c", "customEntry": {"name": "k", "value": 1}},
                              TypeMismatchError),
    "error-without-cause": ({"comment": "c", "error": {}}, MissingArgError),
    "pause-none": ({"comment": "c", "pause": None}, TypeMismatchError),
}


@pytest.mark.parametrize("fields, error", RUNINFO_FAILURES.values(), ids=RUNINFO_FAILURES.keys())
def test_runinfo_failure_changes_nothing(fails_unchanged, fields, error):
    fails_unchanged(RunInfo(), lambda info: info.set_args(**fields), error)


@pytest.mark.parametrize("script, expected", [
    ("aScript", "<script><name>aScript</name></script>"),
    ({"version": "1.1", "path": "/t/a.tst"},
     "<script><path>/t/a.tst</path><version>1.1</version></script>"),
    ({"sourcestore": {"root": ":pserver:cvs"}},
     "<script><sourcestore><root>:pserver:cvs</root><repository /></sourcestore></script>"),
], ids=["name-as-text", "struct", "sourcestore"])
def test_script_initinfo_takes_the_script_as_text_or_struct(xml, script, expected):
    info = ScriptInitInfo()
    info.set_args(script=script, taskid="t1", clienthost="h")
    assert xml(info.script) == expected and info.taskid == "t1"


# The testsuite's init information as the job runner sends it.
SUITE_INITINFO = {
    "host": "aHost",
    "params": {"cli": "aCli", "errors": "10", "reason": "aReason", "type": "aReportType",
               "faultwatch": {"alignment": True, "traceback": False}},
    "clienthost": "h", "pid": "1",
}


def test_testsuite_initinfo_takes_hosts_and_parameters(dom):
    info = SuiteInitInfo()
    info.set_args(name="job1", jobid="job1", submitter="me", user="me")
    info.set_args(**SUITE_INITINFO)
    rendered = dom(info)
    assert [child.tag for child in rendered] == [
        "name", "jobid", "submitter", "user", "host", "params", "orvo"]
    assert [child.tag for child in rendered.find("params")] == [
        "rerun", "uniquetid", "cli", "reason", "max", "report"]
    assert [(c.tag, c.text) for c in rendered.find("params/report")][:5] == [
        ("type", "aReportType"), ("sort", "0"), ("outofrange", "0"), ("uniquesuites", "0"),
        ("count_common_result_summary", "1")]
    assert [(c.tag, c.text) for c in rendered.find("params/report/faultwatch")] == [
        ("alignment", "1"), ("traceback", "0")]
    assert (info.params.max.errors, info.params.cli, len(info.hosts)) == ("10", "aCli", 1)


SUITE_INITINFO_FAILURES = {
    "errors-int": {"host": "h2", "params": {"cli": "c", "errors": 10}},
    "faultwatch-text": {"host": "h2", "params": {"cli": "c", "faultwatch": {"alignment": "yes"}}},
    "params-text": {"host": "h2", "params": "cli"},
}


@pytest.mark.parametrize("fields", SUITE_INITINFO_FAILURES.values(), ids=SUITE_INITINFO_FAILURES.keys())
def test_testsuite_initinfo_failure_changes_nothing(fails_unchanged, fields):
    fails_unchanged(SuiteInitInfo(), lambda info: info.set_args(**fields), TypeMismatchError)


def test_switches_are_not_set_through_the_parameters():
    info = SuiteInitInfo()
    info.set_args(params={"rerun": True, "count_common_result_summary": False, "sort": True})
    assert (info.params.rerun, info.params.report.sort) == (False, False)
    assert info.params.report.count_common_result_summary is True


def test_orvo_tree_keeps_path_version_and_packages(dom):
    tree = OrvoTree()
    tree.add_packages([["Linkward", "1.1"], ("corvane", "1.2")])
    tree.set_args(path="/aPath/", version="5.3.0", packages=[["aPackage", "1.0"]], clienthost="h")
    rendered = dom(tree)
    assert [(c.tag, c.findtext("name") or c.text) for c in rendered] == [
        ("path", "/aPath/"), ("version", "5.3.0"), ("package", "Linkward"),
        ("package", "corvane"), ("package", "aPackage")]


@pytest.mark.parametrize("call", [
    lambda tree: tree.add_packages([["ok", "1"], ["bad"]]),
    lambda tree: tree.set_args(path="/p", packages=[["ok", "1"], ("a", "b", "c")]),
    lambda tree: tree.set_args(path="/p", packages="core"),
], ids=["add-short-pair", "set-long-pair", "set-not-a-list"])
def test_orvo_tree_with_a_bad_pair_adds_nothing(fails_unchanged, call):
    fails_unchanged(OrvoTree(), call, (ValueError, TypeMismatchError))


def test_raskel_block_takes_the_test_management_data(dom):
    block = RaskelBlock()
    block.set_args(dnsname="db1", post={"status": "aStatus", "cmd": "aCmd"}, bgPost=False,
                   attributes=[{"name": "input_a", "value": "value_a"},
                               {"name": "input_b", "value": "value_b"}])
    rendered = dom(block)
    assert [child.tag for child in rendered] == ["dnsname", "bgPost", "post", "attribute", "attribute"]
    assert [(a.attrs["name"], a.value) for a in block.attributes] == [
        ("input_a", "value_a"), ("input_b", "value_b")]
    assert (block.post.status, block.post.cmd) == ("aStatus", "aCmd")


@pytest.mark.parametrize("fields, error", [
    ({"dnsname": "db", "attributes": [{"name": "a", "value": "v"}, {"name": 1}]}, TypeMismatchError),
    ({"dnsname": "db", "post": {"status": 0}}, TypeMismatchError),
    ({"dnsname": "db", "bgPost": "no"}, TypeMismatchError),
], ids=["attribute-name-int", "post-status-int", "bgpost-text"])
def test_raskel_block_failure_changes_nothing(fails_unchanged, fields, error):
    fails_unchanged(RaskelBlock(), lambda block: block.set_args(**fields), error)


def test_faultwatch_refuses_what_its_setter_refuses():
    info = SuiteInitInfo()
    with pytest.raises((TypeMismatchError, InvalidOptionError)):
        info.set_args(params={"faultwatch": {"traceback": 1}})
    assert info.params.report.faultwatch.traceback is None
