"""The testsuite and test-script elements: shapes, setters and lookups."""
import pytest

from velmora.kelvo import LoggingMode
from velmora.kelvo.exceptions.support_faults import MissingArgError, TypeMismatchError
from velmora.kelvo.handlers import InfraHandlerSection
from velmora.kelvo.testscript import TestScript as ScriptElement
from velmora.kelvo.testscript.trialoutcome import TrialOutcome
from velmora.kelvo.testsuite import TestSuite as SuiteElement
from velmora.kelvo.testsuite.batchrun import BatchRun


def test_new_testsuite_state_and_shape(tags):
    suite = SuiteElement()
    assert (suite.tag, suite.clean, suite.reporthandler, suite.get_parent()) == (
        "testsuite", None, None, None)
    assert suite.setuphandlers == suite.prerunhandlers == suite.postrunhandlers == []
    assert isinstance(suite.batchrun, BatchRun) and not suite.batchrun.isstarted()
    assert suite.summary.weight == 1.0 and suite.initinfo.name is None
    assert suite.get_logfilepath() == ""
    assert tags(suite) == ["starttime", "initinfo", "batchrun", "summary", "raskel", "stoptime",
                           "runtime"]


def test_filled_testsuite_writes_handlers_around_its_job_execution(tags):
    suite = SuiteElement()
    suite.setuphandlers.append(InfraHandlerSection("setupHandler", "s"))
    suite.prerunhandlers.append(InfraHandlerSection("prerunHandler", "pre"))
    suite.postrunhandlers.append(InfraHandlerSection("postrunHandler", "post"))
    suite.reporthandler = InfraHandlerSection("reportHandler", "rep")
    suite.set_args(abort={"time": "12:00", "type": "15"}, messageEnclosures=["/a", "/b"],
                   archivefile="job.tgz", clienthost="h", pid="1")
    assert tags(suite) == [
        "starttime", "initinfo", "setupHandler", "prerunHandler", "batchrun", "postrunHandler",
        "reportHandler", "summary", "abort", "messageEnclosure", "messageEnclosure",
        "archivefile", "raskel", "stoptime", "runtime"]
    assert [e.location for e in suite.messageenclosures] == ["/a", "/b"]


def test_a_second_abort_replaces_the_first():
    suite = SuiteElement()
    suite.set_args(abort={"type": "2"})
    suite.set_args(abort={"type": "15"})
    assert suite.abort.type == "15"


@pytest.mark.parametrize("fields", [
    {"archivefile": "a", "abort": {"type": 15}},
    {"archivefile": "a", "messageEnclosures": "/a"},
    {"archivefile": 3},
], ids=["abort-type-int", "enclosures-text", "archive-int"])
def test_testsuite_failure_changes_nothing(fails_unchanged, fields):
    fails_unchanged(SuiteElement(), lambda suite: suite.set_args(**fields), TypeMismatchError)


def with_handler_sections(element, kinds):
    for kind, field in kinds.items():
        section = InfraHandlerSection(kind, "h1")
        held = getattr(element, field)
        if isinstance(held, list):
            held.append(section)
        else:
            setattr(element, field, section)
    return element


SUITE_KINDS = {"setupHandler": "setuphandlers", "prerunHandler": "prerunhandlers",
               "postrunHandler": "postrunhandlers", "reportHandler": "reporthandler"}
SCRIPT_KINDS = {"pretestHandler": "pretesthandlers", "posttestHandler": "posttesthandlers"}
HANDLER_LOOKUPS = [(SuiteElement, SUITE_KINDS, kind) for kind in SUITE_KINDS] + [
    (ScriptElement, SCRIPT_KINDS, kind) for kind in SCRIPT_KINDS]


@pytest.mark.parametrize("make, kinds, kind", HANDLER_LOOKUPS, ids=[h[2] for h in HANDLER_LOOKUPS])
def test_get_infrahandler_finds_a_section_by_kind_and_name(make, kinds, kind):
    element = with_handler_sections(make(), kinds)
    assert element.get_infrahandler(kind, "h1").tag == kind
    assert element.get_infrahandler(kind, "h2") is None


@pytest.mark.parametrize("make, kinds, kind", [
    (SuiteElement, SUITE_KINDS, "pretestHandler"), (ScriptElement, SCRIPT_KINDS, "setupHandler"),
    (SuiteElement, SUITE_KINDS, "setuphandler"),
], ids=["suite-script-kind", "script-suite-kind", "case-counts"])
def test_get_infrahandler_of_another_kind_is_none(make, kinds, kind):
    assert with_handler_sections(make(), kinds).get_infrahandler(kind, "h1") is None


def test_xml_is_the_testsuites_text():
    assert SuiteElement().xml().startswith("<testsuite><starttime>")


@pytest.mark.parametrize("args, mode", [
    ((), LoggingMode.SingleFile),
    (("/logs/c.log", LoggingMode.FilePerTestcase), LoggingMode.FilePerTestcase),
], ids=["defaults", "file-per-testcase"])
def test_testscript_keeps_its_log_path_and_logging_mode(args, mode):
    script = ScriptElement(*args)
    assert script.get_logfilepath() == (args[0] if args else "")
    assert script._logging is mode and script.get_logging_mode() is mode


def test_testscript_logging_mode_applies_to_its_testcases():
    script = ScriptElement("/logs/c.log", LoggingMode.FilePerTestcase)
    testcase = script.add_testcase(tcid="tc1")
    testcase.set_parent(script)
    assert testcase.get_logging_mode() is LoggingMode.FilePerTestcase


def test_new_testscript_shape(tags):
    script = ScriptElement()
    assert script.tag == "testscript"
    assert tags(script) == ["starttime", "initinfo", "result", "summary", "stoptime", "runtime"]


def test_filled_testscript_writes_common_sections_around_its_testcases(tags):
    script = ScriptElement()
    for kind in ("commonCleanup", "commonModify", "commonVerify", "commonSetup"):
        script.add_trialsegment(sectionid=kind)
    script.add_testcase(tcid="tc1")
    with_handler_sections(script, SCRIPT_KINDS)
    assert tags(script) == [
        "starttime", "initinfo", "pretestHandler", "commonSetup", "commonVerify", "commonModify",
        "testcase", "commonCleanup", "posttestHandler", "result", "summary", "stoptime", "runtime"]


def test_set_args_keeps_the_task_id_in_the_init_information():
    script = ScriptElement()
    script.set_args(taskid="t1", description="meant for a section", clienthost="h")
    assert script.initinfo.taskid == "t1"
    with pytest.raises(TypeMismatchError):
        script.set_args(taskid=1)
    assert script.initinfo.taskid == "t1"


def test_add_testcase_makes_indexes_and_returns_the_testcase():
    script = ScriptElement()
    first = script.add_testcase(tcid="tc1", name="Login", logfilepath="/l", clienthost="h", pid="1")
    second = script.add_testcase(tcid="tc1")
    assert isinstance(first, TrialOutcome) and script.testcases == [first, second]
    assert (repr(first), first.name) == ("Testcase(id=tc1)", "Login")
    assert script.get_testcase("tc1") is first
    assert script.get_testcase("tc2") is None and script.get_testcase(["tc1"]) is None


@pytest.mark.parametrize("fields, error", [
    ({"name": "n"}, MissingArgError),
    ({"tcid": "tc1", "xref": "f"}, TypeMismatchError),
], ids=["no-tcid", "testcase-refuses"])
def test_failed_add_testcase_adds_nothing(fields, error):
    script = ScriptElement()
    with pytest.raises(error):
        script.add_testcase(**fields)
    assert script.testcases == [] and script.get_testcase("tc1") is None


def test_get_subtest_searches_the_testcases_in_order():
    script = ScriptElement()
    script.add_testcase(tcid="tc1")
    first = script.add_testcase(tcid="tc2").add_subtest(subtcid="st1")
    script.add_testcase(tcid="tc3").add_subtest(subtcid="st1")
    assert script.get_subtest("st1") is first and script.get_subtest("st9") is None


class Unwalkable(list):
    def __iter__(self):
        raise AssertionError("the testcases were walked")


def test_get_subtest_of_a_placed_testcase_is_found_without_walking_the_testcases():
    script = ScriptElement()
    first, second = script.add_testcase(tcid="tc1"), script.add_testcase(tcid="tc2")
    for testcase in (first, second):
        testcase.set_parent(script)
    subtest = second.add_subtest(subtcid="st1")
    first.add_subtest(subtcid="st1")
    script.testcases = Unwalkable(script.testcases)
    assert script.get_subtest("st1") is subtest


@pytest.mark.parametrize("sectionid", ["commonSetup", "commonVerify", "commonModify", "commonCleanup"])
def test_add_trialsegment_keeps_a_common_section_in_its_list(sectionid):
    script = ScriptElement()
    section = script.add_trialsegment(sectionid=sectionid, description="d", logfilepath="/l")
    assert (section.tag, section.description, getattr(script, sectionid)) == (sectionid, "d", [section])
    assert script.get_trialsegment(sectionid) is section


@pytest.mark.parametrize("sectionid", ["setup", "section1", "commonsetup", None])
def test_add_trialsegment_refuses_other_kinds(sectionid):
    script = ScriptElement()
    assert script.add_trialsegment(sectionid=sectionid) is None
    assert script.get_trialsegment(sectionid) is None


def test_failed_common_section_is_not_kept():
    script = ScriptElement()
    with pytest.raises(TypeMismatchError):
        script.add_trialsegment(sectionid="commonSetup", xref="f")
    assert script.commonSetup == [] and script.get_trialsegment("commonSetup") is None
