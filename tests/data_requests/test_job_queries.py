"""Whole-job queries: summary records, rerun information and the results map,
on a job that several clients built through the context requests."""
import datetime

import pytest


QUERIES = ["get_summary_test", "get_rerun_info", "get_results"]


def step(send, log, id, name, result=None, inner=()):
    """Opens a step, the steps `inner` inside it, and stops it with `result`."""
    send("start_trialstage", id=id, index=id[1:], logfilepath=log, name=name, continue_=True)
    for args in inner:
        step(send, log, *args)
    send("stop_trialstage", **({"result": {"value": result}} if result else {}))


@pytest.fixture
def shared_job(target, send, log):
    """The root client opens the testsuite and its batch run; client 2 runs
    script task1, with its common cleanup first and its common setup after
    the testcases; client 3 runs script task2."""
    send("start_testsuite", name="job1", submitter="tester", user="tester", archivefile="a.zip")
    send("start_batchrun")
    target.register_client("h", "2", "h", "1")
    target.register_client("h", "3", "h", "1")
    two = lambda op, **v: getattr(target, op)(dict(v, clienthost="h", pid="2"))  # noqa: E731
    three = lambda op, **v: getattr(target, op)(dict(v, clienthost="h", pid="3"))  # noqa: E731

    two("start_testscript", logfilepath=log, taskid="task1")
    two("start_commoncleanup", logfilepath=log, extra={"module": "suite.cleanup"})
    two("stop_commoncleanup")
    two("start_testcase", tcid="tc1", logfilepath=log, name="First", description="the first",
        xref={"file": "/suite/one.py"})
    two("start_trialsegment", sectionid="setup", logfilepath=log)
    step(two, log, "s1", "outer", "Passed", [("s2", "middle", None, [("s3", "inner", "failed")])])
    two("stop_trialsegment", result={"value": "PASSED"})
    for subtcid, result in [("st1", "failed"), ("st2", "passed")]:
        two("start_subtest", subtcid=subtcid, logfilepath=log)
        two("stop_subtest", result={"value": result})
    two("stop_testcase", result={"value": "Passed"})
    two("start_commonsetup", logfilepath=log, description="prepare")
    for name in ("B", "A"):
        two("start_sharedpart", name=name)
        two("stop_sharedpart", result={"value": "passed"})
    two("stop_commonsetup", result={"value": "ERRORED"})
    two("start_commonverify", logfilepath=log)
    two("stop_commonverify")
    two("stop_testscript")

    three("start_testscript", logfilepath=log, taskid="task2")
    three("start_testcase", tcid="tc5", logfilepath=log, xref={"file": "/suite/two.py"})


def record(uid, name, result, sections=(), description="", path="", module=""):
    return {"uid": uid, "name": name, "description": description, "path": path,
            "module": module, "result": result, "sections": list(sections)}


def section(name, result, steps=()):
    return {"name": name, "result": result, "steps": list(steps)}


def step_record(index, name, result, steps=()):
    return {"index": index, "name": name, "result": result, "steps": list(steps)}


SUMMARY = {
    "order": ["task1", "task2"],
    "task1": [
        record("commonSetup", "commonSetup", "errored", [section("B", "passed"),
                                                         section("A", "passed")],
               description="prepare"),
        record("commonVerify", "commonVerify", ""),
        record("tc1", "First", "passed", [section("setup", "passed", [
            step_record("1", "outer", "Passed", [
                step_record("2", "middle", "", [step_record("3", "inner", "failed")])])])],
            description="the first", path="/suite/one.py"),
        record("st1", "First.st1", "failed"),
        record("st2", "First.st2", "passed"),
        record("commonCleanup", "commonCleanup", "", module="suite.cleanup"),
    ],
    "task2": [record("tc5", "tc5", "", path="/suite/two.py")],
}

RERUN = {
    "order": ["task1", "task2"],
    "task1": {"commonSetup": {"name": "common_setup", "result": "ERRORED"},
              "testcases": [{"name": "commonVerify", "result": ""},
                            {"name": "First", "result": "PASSED"}],
              "commonCleanup": {"name": "common_cleanup", "result": ""},
              "testscript": "/suite/one.py"},
    "task2": {"commonSetup": {}, "testcases": [{"name": "tc5", "result": ""}],
              "commonCleanup": {}, "testscript": "/suite/two.py"},
}

RESULTS = {"task1": {"tc1.st1": "failed", "tc1.st2": "passed", "tc1": "passed"},
           "task2": {"tc5": ""}}


@pytest.mark.parametrize("query, expected", [("get_summary_test", SUMMARY),
                                             ("get_rerun_info", RERUN),
                                             ("get_results", RESULTS)], ids=QUERIES)
def test_queries_on_a_job_of_several_clients(target, shared_job, query, expected):
    reply = getattr(target, query)({"any": "struct"})
    assert reply == expected
    assert list(reply) == list(expected)  # the members in their order


@pytest.mark.parametrize("build", ["no testsuite", "testsuite", "batch run"])
@pytest.mark.parametrize("query, empty", [("get_summary_test", {"order": []}),
                                          ("get_rerun_info", {"order": []}),
                                          ("get_results", {})], ids=QUERIES)
def test_queries_before_any_script_answer_empty(target, send, build, query, empty):
    if build != "no testsuite":
        send("start_testsuite", name="j", submitter="s", user="u", archivefile="a")
    if build == "batch run":
        send("start_batchrun")
    assert getattr(target, query)({}) == empty


@pytest.fixture
def script(call, log):
    """An open test script "task1" of the root client, in-process."""
    call("start_testsuite", name="j", submitter="s", user="u", archivefile="a")
    call("start_batchrun")
    call("start_testscript", logfilepath=log, taskid="task1")


def test_scripts_of_one_task_id_show_the_later_one(driver, call, log, script):
    call("start_testcase", tcid="first", logfilepath=log)
    call("stop_testcase")
    call("stop_testscript")
    call("start_testscript", logfilepath=log, taskid="task1")
    call("start_testcase", tcid="second", logfilepath=log)
    summary, rerun = driver.get_summary_test({}), driver.get_rerun_info({})
    assert summary["order"] == rerun["order"] == ["task1", "task1"]
    assert [r["uid"] for r in summary["task1"]] == ["second"]
    assert [c["name"] for c in rerun["task1"]["testcases"]] == ["second"]
    assert driver.get_results({}) == {"task1": {"second": ""}}


def test_later_common_setup_gives_the_rerun_result(driver, script):
    """Requests open one common setup per script; the tree may hold more."""
    testscript = driver._kelvo.testsuite.batchrun.testscripts[0]
    for result in ("failed", "passed"):
        testscript.add_trialsegment(sectionid="commonSetup").result.value = result
    assert driver.get_rerun_info({})["task1"]["commonSetup"] == {"name": "common_setup",
                                                                 "result": "PASSED"}


def test_shared_parts_are_listed_by_start_time(driver, call, log, script):
    call("start_commonsetup", logfilepath=log)
    for name in ("B", "A", "C"):
        call("start_sharedpart", name=name)
        call("stop_sharedpart")
    parts = driver._kelvo.testsuite.batchrun.testscripts[0].commonSetup[0].sharedparts
    parts[0].starttime += datetime.timedelta(seconds=5)  # B started last
    listed = driver._summary_information(parts[0].get_parent())["sections"]
    assert [s["name"] for s in listed] == ["A", "C", "B"]
    assert driver._get_section(parts[0].get_parent()) == listed


def test_subtests_of_a_testcase_without_a_text_name_are_left_out(driver, call, log, script):
    for tcid in ("tc1", "tc2"):
        call("start_testcase", tcid=tcid, logfilepath=log)
        call("start_subtest", subtcid=tcid + ".sub", logfilepath=log)
        call("stop_subtest")
        call("stop_testcase")
    testcase = driver._kelvo.testsuite.batchrun.testscripts[0].testcases[0]
    testcase.initinfo.name = None
    assert [r["name"] for r in driver.get_summary_test({})["task1"]] == ["testcase", "tc2",
                                                                          "tc2.tc2.sub"]


def test_steps_nested_thousands_deep_are_walked_in_order_and_travel(driver, call, log, script,
                                                                    proxy):
    depth = 3000
    call("start_testcase", tcid="tc1", logfilepath=log)
    call("start_trialsegment", sectionid="test", logfilepath=log)
    for level in range(depth):
        call("start_trialstage", id=f"s{level}", index=str(level), logfilepath=log,
             name=f"level {level}", continue_=True)
    _, port, _ = driver.start_server()
    try:
        replies = [driver.get_summary_test({}), proxy(port).get_summary_test({})]
    finally:
        driver.terminate_server()
    for reply in replies:
        steps = reply["task1"][0]["sections"][0]["steps"]
        for level in range(depth):
            assert [s["index"] for s in steps] == [str(level)]
            steps = steps[0]["steps"]
        assert steps == []


def test_values_beyond_the_wire_become_text(driver, call, log, script):
    call("start_testcase", tcid="tc1", logfilepath=log, extra={"module": 2**40})
    driver._kelvo.testsuite.batchrun.testscripts[0].initinfo.taskid = 7
    reply = driver.get_summary_test({})
    assert (reply["order"], reply["7"][0]["module"]) == ([7], str(2**40))


@pytest.mark.parametrize("taskid", [None, 7])
def test_non_text_ids_cannot_key_the_results_map(driver, call, log, script, taskid):
    call("start_testcase", tcid="tc1", logfilepath=log)
    driver._kelvo.testsuite.batchrun.testscripts[0].testcases[0].initinfo.id.idtypevalue = taskid
    with pytest.raises(TypeError, match="testcase id .* is not text"):
        driver.get_results({})


@pytest.mark.parametrize("query, entry", [
    ("get_summary_test", []),
    ("get_rerun_info", {"commonSetup": {}, "testcases": [], "commonCleanup": {},
                        "testscript": None})])
def test_a_task_id_named_order_keeps_the_order_list(driver, call, log, script, query, entry):
    call("stop_testscript")
    call("start_testscript", logfilepath=log, taskid="order")
    assert getattr(driver, query)({}) == {"order": ["task1", "order"], "task1": entry}
    assert driver.log_file_contains({"msg": "task id 'order'"})


@pytest.mark.parametrize("setup_path, testcase_path, testscript", [
    ("/setup.py", "/tc.py", "/setup.py"), ("", "/tc.py", "/tc.py"), ("", "", "")])
def test_rerun_source_path_is_the_first_non_empty_one(driver, call, log, script, setup_path,
                                                      testcase_path, testscript):
    call("start_commonsetup", logfilepath=log)
    call("stop_commonsetup")
    common_setup = driver._kelvo.testsuite.batchrun.testscripts[0].commonSetup[0]
    common_setup.xref.file = setup_path
    call("start_testcase", tcid="tc1", logfilepath=log, xref={"file": testcase_path})
    assert driver.get_rerun_info({})["task1"]["testscript"] == testscript
