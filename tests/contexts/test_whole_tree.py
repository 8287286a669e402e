"""A whole job's report tree, built from every kind of context element, renders
under the root and serialises like the reference pipeline."""
import xml.dom.minidom
import xml.etree.ElementTree as ET

import pytest

from velmora.kelvo import LoggingMode
from velmora.kelvo.clean import Clean
from velmora.kelvo.handlers import InfraHandlerSection, TavHandler
from velmora.kelvo.testscript import TestScript as ScriptElement
from velmora.kelvo.testscript.sharedpart import SharedPart
from velmora.kelvo.testscript.trialoutcome import TrialOutcome
from velmora.kelvo.testscript.trialsegment import TrialSegment
from velmora.kelvo.testscript.trialstage import TrialStage
from velmora.kelvo.testscriptinitinfo.planhook import PlanHook
from velmora.kelvo.testsuite import TestSuite as SuiteElement
from velmora.kelvo.toplevel.kelvo_root import Kelvo
from velmora.kelvo.toplevel.kelvonode import report_text


def nested_steps(container, depth, prefix):
    """A chain of `depth` steps, each inside the one before."""
    for level in range(depth):
        container = container.add_trialstage(id=f"{prefix}{level}", name=f"{prefix} level {level}")
        container.runinfo.set_args(diag=f"at level {level}")
    return container


def build_testcase(script, tcid):
    case = script.add_testcase(tcid=tcid, name=f"{tcid} & more", logfilepath="/logs/c.log",
                               description="checks <things>", swversion="2.1")
    case.set_parent(script)
    case.pretestcasehandlers.append(InfraHandlerSection("pretestcaseHandler", "pre"))
    for sectionid in ("setup", "section1", "cleanup"):
        section = case.add_trialsegment(sectionid=sectionid, xref={"file": "/t/x.tst", "line": 3})
        section.set_parent(case)
        section.set_args(checkpoint={"name": "cp", "result": "Pass"}, result={"value": "passed"})
        section.tavhandlers.append(TavHandler())
        nested_steps(section, 3, f"{sectionid}-step")
        section.stop()
    subtest = case.add_subtest(subtcid=f"{tcid}.1", variance="V1")
    subtest.set_parent(case)
    subtest.add_trialsegment(sectionid="section2")
    subtest.set_args(result={"mode": "override", "value": "failed"}, comment="flaky")
    subtest.stop()
    case.trialoutcomehandlers.append(InfraHandlerSection("trialoutcomeHandler", "after"))
    case.set_raskelextra(owner="qa")
    case.set_args(result={"value": "passed"})
    case.stop()
    return case


def build_script(suite, taskid, mode):
    element = ScriptElement("/logs/c.log", mode)
    suite.batchrun.add_testscript(element, taskid)
    element.set_parent(suite.batchrun)
    element.initinfo.set_args(script={"name": f"script {taskid}", "version": "1.1"}, pargs="-x")
    element.initinfo.tavhandlers.append(PlanHook(name="hook", type="testcase", criteria="any"))
    setup = element.add_trialsegment(sectionid="commonSetup", description="common setup")
    part = setup.add_sharedpart(name="comsubsec1")
    nested_steps(part, 2, "shared")
    part.stop()
    for number in range(2):
        build_testcase(element, f"{taskid}-tc{number}")
    element.add_trialsegment(sectionid="commonCleanup")
    element.posttesthandlers.append(InfraHandlerSection("posttestHandler", "post"))
    element.stop()
    return element


@pytest.fixture(scope="module")
def job():
    root = Kelvo()
    suite = root.testsuite = SuiteElement()
    suite.start()
    suite.initinfo.set_args(name="job1", jobid="job1", submitter="rigkeeper", user="qa", host="h1",
                            params={"cli": "run all", "faultwatch": {"alignment": True}})
    suite.setuphandlers.append(InfraHandlerSection("setupHandler", "setup-h"))
    suite.clean = Clean()
    suite.clean.initinfo.set_args(script="clean.sh", pargs="-f")
    suite.clean.runinfo.set_args(comment="cleaned")
    suite.batchrun.set_parent(suite)
    suite.batchrun.start()
    build_script(suite, "t1", LoggingMode.SingleFile)
    build_script(suite, "t2", LoggingMode.FilePerTestcase)
    suite.batchrun.stop()
    suite.summary.passed = 4
    suite.stop()
    return root


def count(tree, path):
    return len(tree.findall(path))


TREE_PATHS = {
    "testsuite": ("testsuite", 1),
    "clean": ("testsuite/clean/initinfo/script", 1),
    "setup-handler": ("testsuite/setupHandler", 1),
    "scripts": ("testsuite/batchrun/testscript", 2),
    "plan-hooks": ("testsuite/batchrun/testscript/initinfo/tavhandler", 2),
    "shared-parts": ("testsuite/batchrun/testscript/commonSetup/subSection", 2),
    "shared-steps": ("testsuite/batchrun/testscript/commonSetup/subSection/step/step", 2),
    "testcases": ("testsuite/batchrun/testscript/testcase", 4),
    "sections": ("testsuite/batchrun/testscript/testcase/section", 4),
    "nested-steps": ("testsuite/batchrun/testscript/testcase/setup/step/step/step", 4),
    "harness-handlers": ("testsuite/batchrun/testscript/testcase/cleanup/tavhandler", 4),
    "checkpoints": ("testsuite/batchrun/testscript/testcase/section/checkpoint", 4),
    "subtests": ("testsuite/batchrun/testscript/testcase/subtest/section", 4),
    "handler-sections": ("testsuite/batchrun/testscript/testcase/trialoutcomeHandler", 4),
    "common-cleanup": ("testsuite/batchrun/testscript/commonCleanup", 2),
    "post-test-handlers": ("testsuite/batchrun/testscript/posttestHandler", 2),
}


@pytest.mark.parametrize("path, number", TREE_PATHS.values(), ids=TREE_PATHS.keys())
def test_every_context_renders_in_place(job, path, number):
    assert count(job.generate_dom(), path) == number


def test_testcase_children_follow_the_testcase_order(job):
    case = job.generate_dom().find("testsuite/batchrun/testscript/testcase")
    assert [child.tag for child in case] == [
        "pretestcaseHandler", "starttime", "initinfo", "runinfo", "setup", "section", "cleanup",
        "subtest", "result", "trialoutcomeHandler", "stoptime", "runtime"]
    assert case.find("subtest/initinfo/id/variance").text == "V1"
    assert case.find("subtest/result").attrib == {"mode": "override"}


def test_whole_tree_serialises_like_the_reference_pipeline(job):
    document = xml.dom.minidom.parseString(ET.tostring(job.generate_dom()))
    reference = document.toprettyxml(indent="  ", encoding="UTF-8")
    assert report_text(job) == document.toprettyxml(indent="  ")
    text = job.get_dom_as_string()
    assert text == reference
    assert text.count(b"<step>") == 2 * (2 + 2 * 3 * 3)


# Each kind hands a none comment and diag on to its run information, after
# changing its description: the whole request succeeds.
NONE_ENTRIES = {
    "testcase": (lambda: TrialOutcome("tc1"), {"comment": None}),
    "section": (lambda: TrialSegment("setup"), {"runinfo": {"comment": None, "diag": None}}),
    "step": (TrialStage, {"runinfo": {"comment": None, "diag": None}}),
    "shared part": (SharedPart, {"comment": None, "diag": None}),
}


@pytest.mark.parametrize("make, fields", NONE_ENTRIES.values(), ids=NONE_ENTRIES.keys())
def test_none_comment_and_diag_are_recorded_with_the_rest(make, fields):
    context = make()
    context.set_args(description="changed", **fields)
    runinfo = context.runinfo
    assert runinfo.comments == (None,)
    given = fields.get("runinfo", fields)
    assert runinfo.diags == ((None,) if "diag" in given else ())
    assert "<comment/>" in report_text(runinfo)
