"""Start and stop requests of every context kind: allowed parents, refusals,
duplicates, log-file sections, results on stop and the upper levels."""
import gc
import logging

import pytest

from velmora.kelvo import LoggingMode
from velmora.kelvo.exceptions.kelvo_faults import (InvalidOperationError, UnknownClientError)
from velmora.kelvo.exceptions.support_faults import MissingArgError, TypeMismatchError


def top(driver):
    return driver._get_current_context("h", "1")


@pytest.fixture
def lenient(driver):
    driver.set_mode({"mode": "lenient"})


# (request opening the parent chain, as (request, values) pairs after the job)
TESTCASE = [("start_testcase", {"tcid": "tc1"})]
SECTION = TESTCASE + [("start_trialsegment", {"sectionid": "sec1"})]
COMMON = [("start_commonsetup", {})]
SHARED = COMMON + [("start_sharedpart", {"name": "sp1"})]

# kind, parent chain, start request and values, stop request, tag on top
KINDS = [
    ("testcase", [], "start_testcase", {"tcid": "tc1"}, "stop_testcase", "testcase"),
    ("subtest", TESTCASE, "start_subtest", {"subtcid": "st1"}, "stop_subtest", "subtest"),
    ("section in testcase", TESTCASE, "start_trialsegment", {"sectionid": "setup"},
     "stop_trialsegment", "setup"),
    ("section in script", [], "start_trialsegment", {"sectionid": "commonVerify"},
     "stop_trialsegment", "commonVerify"),
    ("common setup", [], "start_commonsetup", {}, "stop_commonsetup", "commonSetup"),
    ("common verify", [], "start_commonverify", {}, "stop_commonverify", "commonVerify"),
    ("common cleanup", [], "start_commoncleanup", {}, "stop_commoncleanup", "commonCleanup"),
    ("common modify", [], "start_commonmodify", {}, "stop_commonmodify", "commonModify"),
    ("shared part", COMMON, "start_sharedpart", {"name": "sp1"}, "stop_sharedpart", "subSection"),
    ("step in section", SECTION, "start_trialstage",
     {"id": "s1", "index": "1", "name": "s", "continue_": True}, "stop_trialstage", "step"),
    ("step in shared part", SHARED, "start_trialstage",
     {"id": "s1", "index": "1", "name": "s", "continue_": False}, "stop_trialstage", "step"),
    ("harness handler", SECTION, "start_tavhandler", {"name": "th"}, "stop_tavhandler",
     "tavhandler"),
    ("pretest handler", [], "start_pretesthandler", {"name": "h"}, "stop_pretesthandler",
     "pretestHandler"),
    ("trialoutcome handler", TESTCASE + [("start_subtest", {"subtcid": "st1"})],
     "start_trialoutcomehandler", {"name": "h"}, "stop_trialoutcomehandler",
     "trialoutcomeHandler"),
]


def open_chain(call, log, chain):
    for request, values in chain:
        call(request, logfilepath=log, **values)


@pytest.mark.parametrize("chain, start, values, stop, tag", [k[1:] for k in KINDS],
                         ids=[k[0] for k in KINDS])
def test_each_kind_opens_in_its_parent_and_closes(driver, call, job, chain, start, values, stop,
                                                  tag):
    open_chain(call, job, chain)
    parent = top(driver)
    depth = driver.get_stack_size({})
    assert call(start, logfilepath=job, **values) is None
    opened = top(driver)
    assert opened.get_tag() == tag and driver.get_stack_size({}) == depth + 1
    if opened.get_parent() is not None:
        assert opened.get_parent() is parent
    assert call(stop) is None
    assert top(driver) is parent and opened.isstopped()


# parent chain, start request and values that its current context refuses
REFUSED = [
    ("testcase in testcase", TESTCASE, "start_testcase", {"tcid": "tc2"}),
    ("subtest in script", [], "start_subtest", {"subtcid": "st1"}),
    ("section in section", SECTION, "start_trialsegment", {"sectionid": "x"}),
    ("shared part in plain section", SECTION, "start_sharedpart", {"name": "sp"}),
    ("step in common section", COMMON, "start_trialstage",
     {"id": "s", "index": "1", "name": "s", "continue_": True}),
    ("common setup in testcase", TESTCASE, "start_commonsetup", {}),
    ("harness handler in shared part", SHARED, "start_tavhandler", {"name": "th"}),
    ("pretestcase handler in script", [], "start_pretestcasehandler", {"name": "h"}),
    ("setup handler in script", [], "start_setuphandler", {"name": "h"}),
    ("clean in script", [], "start_clean", {}),
    ("testsuite in script", [], "start_testsuite",
     {"name": "j", "submitter": "s", "user": "u", "archivefile": "a"}),
]


@pytest.mark.parametrize("chain, start, values", [r[1:] for r in REFUSED],
                         ids=[r[0] for r in REFUSED])
def test_a_start_in_the_wrong_context_is_logged_and_refused(driver, call, job, lenient, caplog,
                                                             chain, start, values):
    open_chain(call, job, chain)
    depth = driver.get_stack_size({})
    assert call(start, logfilepath=job, **values) is None
    assert driver.get_stack_size({}) == depth
    assert "INVALID_START_REQUEST" in caplog.text


def test_strict_refusal_tears_the_client_down(driver, call, job):
    open_chain(call, job, SECTION)
    section = top(driver)
    with pytest.raises(InvalidOperationError) as raised:
        call("start_testcase", tcid="tc9", logfilepath=job)
    assert raised.value.faultString.startswith("In process 1 on h: INVALID_START_REQUEST.")
    assert section.isstopped() and driver.get_stack_size({}) == 0
    with pytest.raises(UnknownClientError):
        driver._get_current_context("h", "1")


@pytest.mark.parametrize("fields, error", [
    ({"tcid": 5}, TypeMismatchError), ({}, MissingArgError),
    ({"tcid": "tc1", "xref": "file.py"}, TypeMismatchError),
])
def test_a_bad_struct_changes_nothing(driver, call, job, fields, error):
    script = top(driver)
    with pytest.raises(error):
        driver.start_testcase(dict({"clienthost": "h", "pid": "1", "logfilepath": job}, **fields))
    assert top(driver) is script and script.testcases == []


# A kind that its container finds by id: its parent chain, start request and id key.
BY_ID = {k[0]: (k[1], k[2], next(iter(k[3])), k[3]) for k in KINDS
         if k[0] in ("testcase", "subtest", "section in testcase", "shared part",
                     "step in section")}


@pytest.mark.parametrize("chain, start, key, values", BY_ID.values(), ids=BY_ID)
def test_a_nil_id_is_refused_and_the_results_still_answer(driver, call, job, chain, start, key,
                                                         values):
    open_chain(call, job, chain)
    parent, results = top(driver), driver.get_results({})
    with pytest.raises(TypeMismatchError, match=f"NoneType.*for {key}$"):
        call(start, logfilepath=job, **dict(values, **{key: None}))
    assert top(driver) is parent
    assert driver.get_results({}) == results


def test_requests_need_a_struct(driver, client):
    for bad in (None, "struct", [1]):
        with pytest.raises(TypeError, match="struct"):
            driver.start_testcase(bad)


def test_testcase_name_defaults_to_its_id(driver, call, job):
    call("start_testcase", tcid="tc1", logfilepath=job)
    assert top(driver).initinfo.name == "tc1"
    call("stop_testcase")
    call("start_testcase", tcid="tc2", logfilepath=job, name=None, comment="passes unchecked")
    assert top(driver).initinfo.name is None


@pytest.mark.parametrize("mode", ["strict", "lenient"])
def test_repeated_testcase_updates_it_and_pushes_nothing(driver, call, job, mode, caplog):
    driver.set_mode({"mode": mode})
    call("start_testcase", tcid="tc1", logfilepath=job, description="first")
    call("stop_testcase")
    script = top(driver)
    again = lambda: call("start_testcase", tcid="tc1", logfilepath=job, description="second")
    if mode == "strict":
        pytest.raises(InvalidOperationError, again)
    else:
        assert again() is None
    assert top(driver) is script and len(script.testcases) == 1
    assert script.testcases[0].initinfo.description == "second"
    assert "DUPLICATE_ID. A TrialOutcome with ID tc1 already exists" in caplog.text


def test_repeated_subtest_is_only_a_warning_even_when_strict(driver, call, job, caplog):
    open_chain(call, job, TESTCASE)
    call("start_subtest", subtcid="st1", logfilepath=job)
    call("stop_subtest")
    assert call("start_subtest", subtcid="st1", logfilepath=job, description="d") is None
    testcase = top(driver)
    assert len(testcase.subtests) == 1 and testcase.subtests[0].initinfo.description == "d"
    assert "DUPLICATE_ID" in caplog.text


def test_log_file_section_measures_what_the_client_wrote(driver, call, job, tmp_path):
    log = tmp_path / "tc.log"
    log.write_bytes(b"x" * 10)
    call("start_testcase", tcid="tc1", logfilepath=str(log))
    call("start_trialsegment", sectionid="s", logfilepath=str(log))
    with open(log, "ab") as out:
        out.write(b"y" * 25)
    section = top(driver)
    call("stop_trialsegment")
    with open(log, "ab") as out:
        out.write(b"z" * 5)
    testcase = top(driver)
    call("stop_testcase")
    assert section.logfile.attrs == {"begin": 10, "size": 25}
    assert testcase.initinfo.logfile.attrs == {"begin": 10, "size": 30}


def test_a_missing_log_file_is_measured_as_unknown(driver, call, job, tmp_path):
    call("start_testcase", tcid="tc1", logfilepath=str(tmp_path / "absent.log"))
    call("stop_testcase")
    assert driver._get_current_context("h", "1").testcases[0].initinfo.logfile.attrs["begin"] == 0


@pytest.mark.parametrize("result", [None, "passed", {"mode": "override"}])
def test_a_refused_result_leaves_the_context_open(driver, call, job, result):
    open_chain(call, job, TESTCASE)
    testcase = top(driver)
    with pytest.raises(Exception):
        call("stop_testcase", result=result)
    assert top(driver) is testcase and not testcase.isstopped()


def test_stop_records_the_result_in_lower_case(driver, call, job):
    open_chain(call, job, TESTCASE)
    testcase = top(driver)
    call("stop_testcase", result={"value": "PASSED", "mode": "override"})
    assert testcase.result.value == "passed" and testcase.result.attrs["mode"] == "override"


def test_step_keeps_its_result_as_sent(driver, call, job):
    open_chain(call, job, SECTION)
    call("start_trialstage", id="s1", index="1", logfilepath=job, name="s", continue_=True)
    step = top(driver)
    call("stop_trialstage", result={"value": "PASSED"})
    assert step.result.value == "PASSED" and step.result.attrs["mode"] == "auto"


def test_steps_nest_in_steps(driver, call, job):
    open_chain(call, job, SECTION)
    for depth in range(3):
        call("start_trialstage", id=f"s{depth}", index="1", logfilepath=job, name="s",
             continue_=True)
    inner = top(driver)
    assert inner.get_parent().get_parent().get_tag() == "step"
    assert driver.get_stack_size({}) == 3 + 2 + 3


def test_shared_part_logs_into_its_section_file_unless_told(driver, call, job, tmp_path):
    open_chain(call, job, COMMON)
    call("start_sharedpart", name="sp1")
    assert top(driver).logfile.filepath == job
    call("stop_sharedpart")
    call("start_sharedpart", name="sp2", logfilepath="")
    assert top(driver).logfile.filepath == ""


def test_stop_from_a_child_client_stops_the_parents_context_and_pops_nothing(driver, call, job):
    open_chain(call, job, TESTCASE)
    testcase = top(driver)
    driver.register_client("h", "2", "h", "1")
    driver.stop_testcase({"clienthost": "h", "pid": "2", "result": {"value": "failed"}})
    assert testcase.isstopped() and top(driver) is testcase


def test_second_named_testsuite_is_an_invalid_operation(driver, call, job, caplog):
    call("stop_testscript")
    call("stop_batchrun")
    call("stop_testsuite")
    with pytest.raises(InvalidOperationError):
        call("start_testsuite", name="again", submitter="s", user="u", archivefile="a")
    assert "INVALID_OPERATION. Cannot ' start testsuite already exists' in None." in caplog.text
    assert driver._kelvo.testsuite.initinfo.name == "job1"


def test_testsuite_start_sets_its_info_and_replaces_switches(driver, call):
    driver.enable_sort({})
    call("start_testsuite", name="job1", submitter="s", user="u", archivefile="a.zip")
    suite = top(driver)
    assert suite is driver._kelvo.testsuite and suite.archivefile == "a.zip"
    assert suite.initinfo.jobid == "job1" and suite.initinfo.params.report.sort is False


@pytest.mark.parametrize("num_tasks, weight", [(4, 0.25), (None, "unchanged"), (0, "unchanged"),
                                               (-2, "unchanged")])
def test_batch_run_stop_weighs_scripts_per_task(driver, call, job, num_tasks, weight):
    summary = driver._kelvo.testsuite.summary
    summary.weight = "unchanged"
    call("stop_testscript")
    values = {} if num_tasks is None else {"num_tasks": num_tasks}
    call("stop_batchrun", **values)
    assert summary.weight == weight


def test_batch_run_opens_once(driver, call, job):
    call("stop_testscript")
    call("stop_batchrun")
    depth = driver.get_stack_size({})
    assert call("start_batchrun") is None and driver.get_stack_size({}) == depth


@pytest.mark.parametrize("logging_value, mode", [("filepertestcase", LoggingMode.FilePerTestcase),
                                                 ("FilePerTestcase", LoggingMode.SingleFile),
                                                 (None, LoggingMode.SingleFile)])
def test_script_logging_mode(driver, call, job, logging_value, mode):
    call("stop_testscript")
    values = {} if logging_value is None else {"logging": logging_value}
    call("start_testscript", logfilepath=job, **values)
    assert top(driver)._logging == mode and driver.taskid == ""


def test_common_stop_tests_the_tag(driver, call, job, lenient, caplog):
    call("start_commonverify", logfilepath=job)
    call("stop_commonsetup")
    assert "Received stop request for" in caplog.text
    call("stop_trialsegment")
    assert top(driver).get_tag() == "testscript"


def test_common_setup_description_reaches_the_section(driver, call, job):
    call("start_commonsetup", logfilepath=job, description="prepares", sectionid="mine")
    section = top(driver)
    assert section.get_tag() == "commonSetup" and section.extra["description"] == "prepares"


HANDLERS = [
    ("setupHandler", "suite", "setuphandlers"), ("prerunHandler", "suite", "prerunhandlers"),
    ("postrunHandler", "suite", "postrunhandlers"), ("reportHandler", "suite", "reporthandler"),
    ("pretestHandler", "script", "pretesthandlers"),
    ("posttestHandler", "script", "posttesthandlers"),
    ("pretestcaseHandler", "testcase", "pretestcasehandlers"),
    ("posttestcaseHandler", "testcase", "posttestcasehandlers"),
    ("trialoutcomeHandler", "testcase", "trialoutcomehandlers"),
]


@pytest.mark.parametrize("tag, parent, kept_in", HANDLERS, ids=[h[0] for h in HANDLERS])
def test_handler_sections_are_kept_by_their_parent(driver, call, tmp_path, tag, parent, kept_in):
    log = str(tmp_path / "log")
    call("start_testsuite", name="j", submitter="s", user="u", archivefile="a")
    if parent != "suite":
        call("start_batchrun")
        call("start_testscript", logfilepath=log)
    if parent == "testcase":
        call("start_testcase", tcid="tc1", logfilepath=log)
    container = top(driver)
    start, stop = "start_" + tag.lower(), "stop_" + tag.lower()
    call(start, name="h1", logfilepath=None)
    section = top(driver)
    assert section.get_tag() == tag and section.get_parent() is container
    kept = getattr(container, kept_in)
    assert kept is section or kept == [section]
    call(stop)
    assert top(driver) is container and section.isstopped()


def test_duplicate_handler_section_is_refused_and_untouched(driver, call, job, caplog):
    call("start_pretesthandler", name="h1")
    call("stop_pretesthandler")
    with pytest.raises(InvalidOperationError):
        call("start_pretesthandler", name="h1")
    assert "DUPLICATE_INFRAHANDLER. A(n) pretestHandler InfraHandlerSection named 'h1'" in caplog.text
    assert len(top(driver).pretesthandlers) == 1


def test_handler_stop_of_another_kind_names_both(driver, call, job, lenient, caplog):
    call("start_pretesthandler", name="h1")
    call("stop_posttesthandler")
    assert ("Received stop request for InfraHandlerSection(tag='posttestHandler', "
            "name='noname') in a InfraHandlerSection(tag='pretestHandler', name='h1') context"
            in caplog.text)


def test_plan_hooks_are_declared_on_the_script(driver, call, job):
    call("add_testscript_tavhandler", name="ph", criteria="c")
    call("add_testscript_tavhandler", name="ph", criteria="c", type="section")
    hooks = top(driver).initinfo.tavhandlers
    assert [hook.type for hook in hooks] == ["testcase", "section"]
    with pytest.raises(Exception) as raised:
        call("add_testscript_tavhandler", name="ph", criteria="c", type="Section")
    assert raised.value.faultCode == 104 and len(hooks) == 2


def test_one_clean_phase_per_testsuite(driver, call, caplog):
    call("start_testsuite", name="j", submitter="s", user="u", archivefile="a")
    call("start_clean", logfilepath="unused")
    clean = top(driver)
    call("stop_clean", result={"value": "passed"})
    assert driver._kelvo.testsuite.clean is clean and clean.isstopped()
    with caplog.at_level(logging.DEBUG, "velmora.kelvo"):
        pytest.raises(InvalidOperationError, call, "start_clean")
    assert "Clean already exists. Only 1 clean is permitted." in caplog.text


def test_starts_keep_no_argument_rows_of_their_own(driver, call, job):
    def tables_held():
        return sum(1 for held in gc.get_objects()
                   if type(held) is list and held and held[0] == ("sectionid", 1, str))

    def section(n):
        call("start_trialsegment", sectionid=f"s{n}", logfilepath=job)
        call("stop_trialsegment")

    call("start_testcase", tcid="tc1", logfilepath=job)
    section(0)
    held = tables_held()
    for n in range(1, 6):
        section(n)
    assert tables_held() == held


@pytest.fixture
def checked_keys(monkeypatch):
    """The keys that the checker is asked to check from now on: for each
    call, the names of its table's rows that the call gives a value."""
    from velmora.kelvo.utils.paramchecker import ParamChecker
    asked, validate = [], ParamChecker.validate

    def counted(cls, table, *rest, **fields):
        asked.append([row[0] for row in table if row[0] in fields])
        return validate(table, *rest, **fields)

    monkeypatch.setattr(ParamChecker, "validate", classmethod(counted))
    return asked


# Each start with every key of its table that an element checks too (the
# container's table, the test's, the init information's) and keys inside
# the cross reference and id, which only their own tables declare.
STARTS = [("start_testcase", [], {"tcid": "tc1"}),
          ("start_subtest", TESTCASE, {"subtcid": "st1"})]
INNER_KEYS = ["file", "line", "tcr"]


@pytest.mark.parametrize("request_name, chain, values", STARTS,
                         ids=[start[0] for start in STARTS])
def test_a_test_start_checks_every_key_it_is_given(call, job, checked_keys, request_name,
                                                   chain, values):
    for parent, parent_values in chain:
        call(parent, logfilepath=job, **parent_values)
    del checked_keys[:]
    call(request_name, logfilepath=job, name="n", xref={"file": "f", "line": 3},
         id={"tcr": "t"}, **values)
    checked = {key for keys in checked_keys for key in keys}
    given = {*values, "logfilepath", "name", "xref", "id", "clienthost", "pid", *INNER_KEYS}
    assert checked == given


# A bad value of each key that outer and inner tables both declare, of each
# key that only an inner table declares, and inside the cross reference and
# id: the error that the outermost table that declares the key raises.
BAD_VALUES = [
    ({"name": 3}, TypeMismatchError, "Expecting <class 'str'>, Got <class 'int'>, for name"),
    ({"xref": "x"}, TypeMismatchError, "Expecting <class 'dict'>, Got <class 'str'>, for xref"),
    ({"id": "i"}, TypeMismatchError, "Expecting <class 'dict'>, Got <class 'str'>, for id"),
    ({"xref": {"file": 3}}, TypeMismatchError,
     "Expecting <class 'str'>, Got <class 'int'>, for file"),
    ({"xref": {"file": "f", "line": "3"}}, TypeMismatchError,
     "Expecting <class 'int'>, Got <class 'str'>, for line"),
    ({"id": {"tcr": 3}}, TypeMismatchError, "Expecting <class 'str'>, Got <class 'int'>, for tcr"),
    ({"variance": 3}, TypeMismatchError,
     "Expecting <class 'str'>, Got <class 'int'>, for variance"),
    ({"name": "n", "xref": {"file": "f"}, "description": []}, TypeMismatchError,
     "Expecting <class 'str'>, Got <class 'list'>, for description"),
]


@pytest.mark.parametrize("request_name, chain, values", STARTS, ids=[s[0] for s in STARTS])
@pytest.mark.parametrize("bad, error, text", BAD_VALUES,
                         ids=[next(iter(case[0])) + "-" + case[2].rsplit(" ", 1)[-1]
                              for case in BAD_VALUES])
def test_a_bad_value_of_a_start_gets_the_outermost_tables_error(driver, call, job, request_name,
                                                                chain, values, bad, error, text):
    open_chain(call, job, chain)
    parent = top(driver)
    with pytest.raises(error) as raised:
        call(request_name, logfilepath=job, **values, **bad)
    assert str(raised.value).endswith(text)
    assert top(driver) is parent
