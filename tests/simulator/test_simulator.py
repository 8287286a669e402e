"""The job-runner simulator and the sample client chain, run as separate
processes: against stand-ins for the driver's requests (its own course, the
client chain, failures) and, end to end, as a new user runs it."""
import ast
import os
import subprocess
import sys
import xml.etree.ElementTree as ET
from collections import defaultdict

import pytest

from simruns import (arguments_of, installed_simulator, is_running, logged_requests,
                     run_simulator, run_with_stand_ins, with_package_path)
from velmora.kelvo.client import login_name
from velmora.kelvo.samplechain import own_id

PROGRAMS = ["dravel_mock", "samplePlanRun", "sampleProbeRun", "sampleChildRun",
            "sampleSegmentRun"]


def chain_of_clients(log_text):
    """The registered clients by their role, checking that they form the
    chain: the runner, under it samplePlanRun, under that sampleProbeRun,
    under that sampleChildRun with the sampleSegmentRun clients."""
    registrations = arguments_of(log_text, "register_client")
    children = defaultdict(list)
    for _, pid, _, parentpid in registrations[1:]:
        children[parentpid].append(pid)
    roles = {"runner": registrations[0][1]}
    for parent, role in [("runner", "plan"), ("plan", "probe"), ("probe", "child")]:
        (roles[role],) = children[roles[parent]]
    roles["segments"] = children[roles["child"]]
    assert sum(map(len, children.values())) == 3 + len(roles["segments"])
    return roles


def sent_by(log_text, pid):
    """The requests that the client `pid` sent, as (name, struct)."""
    return [(name, arguments[0]) for name, arguments in logged_requests(log_text)
            if name != "register_client" and arguments[0].get("pid") == pid]


def test_loading_the_programs_does_nothing():
    imports = "; ".join(f"import velmora.kelvo.{program}" for program in PROGRAMS)
    loaded = subprocess.run([sys.executable, "-c", imports], env=with_package_path(os.environ),
                            capture_output=True, text=True, timeout=60)
    assert (loaded.returncode, loaded.stdout, loaded.stderr) == (0, "", "")


ID_OPTIONS = {
    "long": (("-t", "--tcid"), ["--tcid", "testcase2"], "testcase2"),
    "short": (("-t", "--subtcid"), ["-t", "subtest2"], "subtest2"),
    "short, several letters": (("-sid", "--sectionid"), ["-sid", "section1"], "section1"),
    "absent": (("-sid", "--sectionid"), [], ""),
    "empty": (("-t", "--tcid"), ["--tcid", ""], ""),
}


@pytest.mark.parametrize("options, given, expected", ID_OPTIONS.values(), ids=ID_OPTIONS.keys())
def test_own_id_ignores_the_server_options_and_the_last_ampersand(options, given, expected):
    args = [*given, "--port", "4321", "--servername", "127.0.0.1", "&"]
    assert own_id(*options, help="the id", args=args) == expected


@pytest.fixture(scope="module")
def stand_in_run(tmp_path_factory):
    return run_with_stand_ins(tmp_path_factory.mktemp("job"))


def test_simulator_ends_well_and_leaves_no_server(stand_in_run):
    assert stand_in_run.returncode == 0, stand_in_run.stderr
    assert not is_running(stand_in_run.server_pid)


def test_chain_opens_its_contexts_from_the_ids_it_was_given(stand_in_run):
    log = stand_in_run.log
    roles = chain_of_clients(log)
    assert len(roles["segments"]) == 2
    names = {role: [name for name, _ in sent_by(log, roles[role])]
             for role in ("plan", "probe", "child")}
    assert names == {
        "plan": ["start_testscript", "start_testcase", "set_result", "stop_testcase",
                 "stop_testscript"],
        "probe": ["start_testcase", "set_result", "add_customentry", "stop_testcase"],
        "child": ["start_subtest", "set_result", "stop_subtest"]}
    (_, testcase), *_ = sent_by(log, roles["probe"])
    (_, subtest), *_ = sent_by(log, roles["child"])
    sections = [sent_by(log, pid) for pid in roles["segments"]]
    assert (testcase["tcid"], subtest["subtcid"]) == ("testcase2", "subtest2")
    assert sorted(sent[0][1]["sectionid"] for sent in sections) == ["section1", "section2"]
    assert [[name for name, _ in sent] for sent in sections] == [
        ["start_trialsegment", "stop_trialsegment"]] * 2
    assert sections[0][0][1]["xref"] == {"file": "/init/info/file", "line": 30}


def test_chain_runs_inside_the_batch_run_before_the_runners_test_script(stand_in_run):
    log = stand_in_run.log
    runner = chain_of_clients(log)["runner"]
    order = [(name, arguments[0].get("pid") == runner)
             for name, arguments in logged_requests(log) if name != "register_client"]
    batchrun = order.index(("start_batchrun", True))
    own_script = order.index(("start_testscript", True))
    assert not any(by_runner for _, by_runner in order[batchrun + 1:own_script])
    assert own_script - batchrun - 1 == 5 + 4 + 3 + 2 * 2


FAILURES = {
    "runner's request": (["--refuse", "set_raskel"], "the stand-in refuses set_raskel",
                         "set_raskel"),
    "chain process": (["--refuse", "start_subtest"], "samplePlanRun ended with exit status 1",
                      "generate_xml_reports"),
    "server start result": (["--short-start"], "ValueError", None),
}


@pytest.mark.parametrize("options, error, last_request", FAILURES.values(), ids=FAILURES.keys())
def test_failure_ends_with_the_error_and_no_server_left(tmp_path, options, error, last_request):
    run = run_with_stand_ins(tmp_path, *options)
    assert run.returncode == 1
    assert error in run.stderr
    assert_logs_directory_printed_last(run)
    assert not is_running(run.server_pid)
    sent = [name for name, _ in logged_requests(run.log) if name != "register_client"]
    assert sent[-1:] == ([last_request] if last_request else [])


def test_failure_in_the_chain_leaves_the_parents_course_unchanged(tmp_path):
    run = run_with_stand_ins(tmp_path, "--refuse", "start_subtest")
    roles = chain_of_clients(run.log)
    assert sent_by(run.log, roles["probe"])[-1][0] == "stop_testcase"
    assert sent_by(run.log, roles["plan"])[-1][0] == "stop_testscript"
    assert "the stand-in refuses start_subtest" in run.stderr


def stripped(path):
    """The report's element tree, its tags without their namespace."""
    root = ET.parse(path).getroot()
    for element in root.iter():
        element.tag = element.tag.rpartition("}")[2]
    return root


def ids_and_results(contexts, kind):
    return [(context.find("initinfo/id").get("name"), context.findtext("result"))
            for context in contexts.findall(kind)]


@pytest.fixture(scope="module")
def new_user_run(tmp_path_factory):
    """The simulator run as a new user runs it: the installed console script
    (the module in a development tree) in a fresh working directory."""
    workdir = tmp_path_factory.mktemp("newuser")
    return run_simulator(*installed_simulator(), workdir)


def test_whole_job_ends_well_printing_the_summary(new_user_run):
    run = new_user_run
    assert run.returncode == 0, run.stderr
    assert not is_running(run.server_pid)
    assert len(chain_of_clients(run.log)["segments"]) == 2
    _, summary, summary_type, closed, _ = run.own_lines
    counters = ast.literal_eval(summary)
    assert "weight" in counters
    assert {name: counters[name] for name in ("aborted", "passed", "passx", "failed", "blocked",
                                              "skipped", "errored", "unknown", "never_ran")} == {
        "aborted": 0, "passed": 2, "passx": 0, "failed": 1, "blocked": 0, "skipped": 1,
        "errored": 0, "unknown": 0, "never_ran": 0}
    assert (summary_type, closed) == ("<class 'dict'>", "None")


def test_whole_job_prints_no_warning_naming_a_log_file_of_its_own(new_user_run):
    """Every context names the log file that the simulator made in its logs
    directory, wherever /tmp/logfile.log is missing; none is measured in vain."""
    run = new_user_run
    assert "WARNING" not in run.stdout + run.stderr
    named = {struct["logfilepath"] for _, (struct, *_) in logged_requests(run.log)
             if isinstance(struct, dict) and "logfilepath" in struct}
    assert named == {str(run.logsdir / "contexts.log")}


def assert_logs_directory_printed_last(run):
    """The logs directory is the first line of the output and, after every
    log record, the last."""
    lines = run.stdout.splitlines()
    assert lines[-1] == lines[0] == f"Server log and reports: {run.logsdir}"


def test_whole_job_prints_the_logs_directory_last(new_user_run):
    assert_logs_directory_printed_last(new_user_run)


def test_whole_job_details_report_holds_both_test_scripts(new_user_run):
    suite = stripped(new_user_run.logsdir / "ResultsDetails.xml").find("testsuite")
    assert suite.findtext("initinfo/name") == "job1"
    assert suite.findtext("clean/initinfo/script") == "aScript"
    chain_script, own_script = suite.findall("batchrun/testscript")
    assert ids_and_results(chain_script, "testcase") == [("some_tc_id2", "skipped"),
                                                        ("testcase2", "failed")]
    testcase2 = chain_script.find("testcase[2]")
    assert ids_and_results(testcase2, "subtest") == [("subtest2", "passed")]
    assert sorted(section.findtext("name") for section in testcase2.findall("subtest/section")
                  ) == ["section1", "section2"]
    assert own_script.findtext("commonSetup/subSection/name") == "comsubsec1"
    assert ids_and_results(own_script, "testcase") == [("some_tc_id1", "passed")]
    testcase = own_script.find("testcase")
    assert testcase.findtext("pretestcaseHandler/name") == "apretestcasehandler"
    assert [checkpoint.findtext("name") for checkpoint in testcase.findall("section/checkpoint")
            ] == ["aTestcaseaCheckpoint", "aTestcaseCheckpoint2"]


def test_whole_job_summary_report_holds_the_set_counters(new_user_run):
    job = stripped(new_user_run.logsdir / "ResultsSummary.xml")
    assert job.attrib == {"archiveFilename": "somedir/somefile.log", "orvoTreePath": "/aPath/"}
    assert [job.findtext(name) for name in ("jobName", "passed", "failed", "skipped", "user")] == [
        "job1", "1", "4", "1", login_name()]
