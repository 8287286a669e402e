"""The test-management results: the records built from a job, the results file
written and read back, and its upload to a service of the test's own."""
import datetime as dt
import json
import os
import platform

import pytest

from velmora.halvern.raskel import GlobalRecord, ResultRecord, SummaryRecord
from velmora.halvern.raskel.resultsfile import read_raskel_file
from velmora.halvern.raskel.utils import configure_importer

RESULT_FIELDS = ["descr", "id", "starttime", "stoptime", "logfile", "name", "pargs", "result",
                 "script", "script_version", "swversion", "hwversion", "fwversion", "tstversion",
                 "diag"]
ATTRIBUTES = [{"name": "input_a", "value": "value_a"}, {"name": "input_b", "value": "value_b"}]
VERSIONS = {"pargs": "-v", "swversion": "sw1", "hwversion": "hw1", "fwversion": "fw1",
            "tstversion": "t1"}


@pytest.fixture(autouse=True)
def no_service_afterwards():
    yield
    configure_importer(None)


def suite(driver):
    return driver._kelvo.testsuite


def step(call, log, stepid, diag):
    call("start_trialstage", id=stepid, index="1", name=stepid, continue_=False, logfilepath=log,
         runinfo={"diag": diag})


@pytest.fixture
def linked(driver, call, job):
    """The job of two testcases: "tc_link" with the subtests "s1" (variance
    "V1", passx, a custom "name") and "s2" (no result), a section with nested
    steps that each log one diagnostic, and the result failed; "tc_plain"
    passed. Returns the testcases."""
    call("set_raskel", dnsname="db1", attributes=ATTRIBUTES)
    script = suite(driver).batchrun.testscripts[0]
    script.initinfo.set_args(script={"path": "/scripts/link.py", "version": "1.1"})
    call("start_testcase", tcid="tc_link", logfilepath=job, description="Link up", **VERSIONS)
    call("start_subtest", subtcid="s1", logfilepath=job, variance="V1")
    call("set_result", result={"value": "PassX"})
    call("set_raskelextra", name="custom name", Extra_Field="x")
    call("stop_subtest")
    call("start_subtest", subtcid="s2", logfilepath=job)
    call("stop_subtest")
    call("start_trialsegment", sectionid="section", logfilepath=job, runinfo={"diag": "section"})
    step(call, job, "st1", "first step")
    step(call, job, "st1a", "child step")
    call("stop_trialstage")
    call("stop_trialstage")
    step(call, job, "st2", "second step")
    call("stop_trialstage")
    call("stop_trialsegment")
    call("set_result", result={"value": "failed"})
    call("stop_testcase")
    call("start_testcase", tcid="tc_plain", logfilepath=job)
    call("set_result", result={"value": "passed"})
    call("stop_testcase")
    return script.testcases


def as_time(text, layout):
    return dt.datetime.strptime(text, layout)


def test_result_records_of_testcases_and_their_subtests(driver, linked, job):
    tc_link, tc_plain = linked
    s1, s2 = tc_link.subtests
    global_record, records, _ = driver.generate_raskel_results()
    assert all(type(record) is ResultRecord for record in records)
    assert [record["id"] for record in records] == ["tc_link.s1(V1)", "tc_link.s2", "tc_link",
                                                    "tc_plain"]
    first, second, link, plain = records
    assert list(first) == RESULT_FIELDS + ["Extra_Field"]
    assert (first["name"], first["Extra_Field"], first["result"]) == ("CUSTOM NAME", "X", "PASSX")
    assert (second["name"], second["result"], second["diag"], second["pargs"]) == ("s2", "", "", "")
    assert dict(link) == dict(
        descr="Link up", id="tc_link", starttime=link["starttime"], stoptime=link["stoptime"],
        logfile=job, name="tc_link", result="FAILED", script="/scripts/link.py",
        script_version="1.1", diag="child step\nfirst step\nsecond step\nsection", **VERSIONS)
    assert plain["result"] == "PASSED" and plain["script"] == "/scripts/link.py"
    for record, test in zip(records, [s1, s2, tc_link, tc_plain]):
        for field in ("starttime", "stoptime"):
            assert as_time(record[field], "%Y-%m-%d %H:%M:%S") == getattr(test, field).replace(
                microsecond=0)


@pytest.mark.parametrize("tc_variance, st_variance, ids", [
    (None, None, ["tc.st", "tc"]),
    (None, "MyVariance", ["tc.st(MyVariance)", "tc"]),
    (None, "", ["tc.st", "tc"]),
    ("V2", None, ["tc.st", "tc(V2)"]),
], ids=["plain", "subtest-variance", "empty-variance", "testcase-variance"])
def test_record_ids(driver, call, job, tc_variance, st_variance, ids):
    variance = {"variance": tc_variance} if tc_variance else {}
    call("start_testcase", tcid="tc", logfilepath=job, **variance)
    call("start_subtest", subtcid="st", logfilepath=job,
         **({} if st_variance is None else {"variance": st_variance}))
    testcase = suite(driver).batchrun.testscripts[0].testcases[0]
    tests = [testcase.subtests[0], testcase]
    assert [driver.get_raskel_resultrecord(test)["id"] for test in tests] == ids


def test_a_result_record_is_made_of_a_testcase_or_subtest_only(driver, call, job):
    call("start_testcase", tcid="tc", logfilepath=job)
    call("start_trialsegment", sectionid="section", logfilepath=job)
    section = suite(driver).batchrun.testscripts[0].testcases[0].sections[0]
    with pytest.raises(TypeError, match="made of a testcase or a subtest, not TrialSegment"):
        driver.get_raskel_resultrecord(section)


def test_deeply_nested_steps_are_collected_without_recursion(driver, call, job):
    call("start_testcase", tcid="tc", logfilepath=job)
    call("start_trialsegment", sectionid="section", logfilepath=job)
    container = suite(driver).batchrun.testscripts[0].testcases[0].sections[0]
    for depth in range(5000):
        container = container.add_trialstage(id=f"d{depth}", name="n")
        container.runinfo.set_args(diag=str(depth))
    (record,) = driver.generate_raskel_results()[1]
    assert record["diag"].split("\n") == [str(depth) for depth in reversed(range(5000))]


@pytest.mark.parametrize("attributes, expected", [
    ([], {"test_suite": "job1", "custom_attr_c": {"archive_file": "a.zip"}}),
    (ATTRIBUTES + [{"name": "input_a", "value": "later"}, {"name": "test_suite", "value": "t"}],
     {"test_suite": "t", "input_a": "later", "input_b": "value_b",
      "custom_attr_c": {"archive_file": "a.zip"}}),
], ids=["no-attributes", "later-attributes-replace"])
def test_global_record(driver, call, job, attributes, expected):
    call("set_raskel", attributes=attributes)
    global_record = driver.generate_raskel_results()[0]
    assert type(global_record) is GlobalRecord
    assert list(global_record.items()) == list(expected.items())


def test_an_attribute_named_custom_attr_c_fails_the_report_before_anything_is_written(
        driver, call, job):
    call("set_raskel", attributes=[{"name": "custom_attr_c", "value": "text"}])
    with pytest.raises(TypeError, match="'custom_attr_c' holds 'text', where the global record "
                                        "needs a mapping"):
        driver.generate_raskel_report({"post": True})
    assert os.listdir(driver._logsdir) == ["kelvo.log"]


COUNTERS = {"passed": 1, "passx": 2, "failed": 4, "aborted": 8, "errored": 16, "skipped": 32,
            "blocked": 64, "unknown": 128, "never_ran": 256}


def set_counters(driver, counters):
    for name, value in counters.items():
        setattr(suite(driver).summary, name, value)


@pytest.mark.parametrize("as_given", [lambda n: n, str], ids=["numbers", "texts-of-numbers"])
def test_summary_record(driver, call, job, as_given):
    info = suite(driver).initinfo
    info.set_args(testbed="bed1", params={"cli": "-x"}, orvo={"version": "5.3.0"})
    set_counters(driver, {name: as_given(value) for name, value in COUNTERS.items()})
    summary = driver.generate_raskel_results()[2]
    assert type(summary) is SummaryRecord
    assert dict(summary) == {
        "orvo_user": "tester", "orvo_version": "5.3.0", "cli_arguments": "-x", "test_bed": "bed1",
        "suite_file_name": "job1", "submitter": "tester", "test_host": platform.node(),
        "arch_file": "a.zip", "start_time": summary["start_time"], "num_scripts": 127,
        "num_successes": 3, "num_failures": as_given(4), "num_aborted": as_given(8),
        "num_never_ran": as_given(64), "num_crashes": as_given(16), "num_pauses": 0,
        "num_reloads": 0, "num_skipped": as_given(32), "end_time": summary["end_time"]}
    for field, time in (("start_time", "starttime"), ("end_time", "stoptime")):
        assert as_time(summary[field], "%b-%d-%y %H:%M:%S") == getattr(suite(driver), time).replace(
            microsecond=0)


def test_a_counter_that_holds_no_number_fails_the_summary_clearly(driver, call, job):
    set_counters(driver, {"skipped": "many"})
    with pytest.raises(ValueError, match="skipped counter holds 'many', which cannot be counted"):
        driver.generate_raskel_results()


def results_file(driver, name="raskel.results"):
    return os.path.join(driver._logsdir, name)


def test_the_results_file_holds_the_records_and_reads_back(driver, linked):
    assert driver.generate_raskel_report() is None
    assert read_raskel_file(results_file(driver)) == driver.generate_raskel_results()


def test_an_empty_batch_run_still_gives_the_summary_and_the_file(driver, call, job):
    assert driver.generate_raskel_results()[1] == []
    driver.generate_raskel_report({})
    global_record, records, summary = read_raskel_file(results_file(driver))
    assert records == [] and summary["num_scripts"] == 0


def test_without_post_nothing_is_uploaded_whatever_the_importer_keys(driver, linked, service):
    configure_importer(service.url, timeout=2)
    struct = {"filename": "myraskel", "post": False, "dns": "db2", "folder": "f", "other": 1}
    assert driver.generate_raskel_report(struct) is None
    assert os.path.isfile(results_file(driver, "myraskel.results"))
    assert not os.path.exists(results_file(driver)) and service.server.received == []


@pytest.mark.parametrize("prefix", ["../escape", "sub/name", "/tmp/abs", ".", "..", 5])
def test_a_prefix_that_is_no_plain_file_name_is_refused(driver, call, job, tmp_path, prefix):
    before = sorted(os.listdir(tmp_path))
    with pytest.raises((ValueError, TypeError), match="must be"):
        driver.generate_raskel_report({"filename": prefix})
    assert sorted(os.listdir(tmp_path)) == before and os.listdir(driver._logsdir) == ["kelvo.log"]


def received(service):
    ((_, _, _, body),) = service.server.received
    return json.loads(body)


@pytest.mark.parametrize("given, dns, user", [
    ({}, "db1", "tester"),
    ({"dns": "", "raskel_user": None}, "db1", "tester"),
    ({"dns": "db2", "raskel_user": "alice"}, "db2", "alice"),
], ids=["defaults", "empty-values", "given"])
def test_the_upload_posts_the_file_with_its_values(driver, linked, service, given, dns, user):
    configure_importer(service.url, timeout=5)
    struct = dict(given, post=True, filename="up", folder="team", config_id="cfg",
                  importer_options="--fast", norix_commands_file="/cmds.txt", label="nightly",
                  clienthost="h", pid="1")
    assert driver.generate_raskel_report(struct) is True
    with open(results_file(driver, "up.results"), encoding="utf-8") as file:
        written = file.read()
    assert received(service) == {
        "file_name": "up.results", "results": written, "dns": dns, "user": user,
        "norix_commands_file": "/cmds.txt", "folder": "team", "config_id": "cfg",
        "importer_options": "--fast", "extra": {"label": "nightly"}}


def test_importer_options_and_extra_values_stay_out_of_the_log(driver, linked):
    driver.generate_raskel_report({"filename": "quiet", "folder": "team", "dns": "db2",
                                   "importer_options": "--token s3cr3t", "api_key": "k3y"})
    with open(driver._logfile, encoding="utf-8") as log:
        text = log.read()
    assert "s3cr3t" not in text and "k3y" not in text
    assert ("{'filename': 'quiet', 'folder': 'team', 'dns': 'db2', "
            "'importer_options': '<hidden>', 'api_key': '<hidden>'}") in text


def job_over_the_wire(served, log):
    me = {"clienthost": "h", "pid": "1"}
    served.register_client("h", "1", "nohost", "0")
    served.start_testsuite(dict(me, name="job1", submitter="tester", user="u", archivefile="a.zip"))
    served.set_raskel(dict(me, dnsname="db1", attributes=ATTRIBUTES))
    served.start_batchrun(me)
    served.start_testscript(dict(me, logfilepath=log))
    served.start_testcase(dict(me, tcid="tc1", logfilepath=log))
    served.set_raskelextra(dict(me, Field="abc"))
    served.stop_testcase(dict(me, result={"mode": "override", "value": "passx"}))


@pytest.fixture
def uploading(driver, request, tmp_path, proxy):
    """A served job whose importer posts to the service that the test names:
    "accepting" and "refusing" (the test's own), "unreachable", or "silent"
    (never answers). Yields the proxy and the service."""
    kind = request.param
    service = request.getfixturevalue("unstarted_service")
    if kind == "refusing":
        service.server.status = 503
    urls = {"unreachable": lambda: f"http://127.0.0.1:{request.getfixturevalue('free_port')}/i",
            "silent": lambda: f"http://127.0.0.1:{request.getfixturevalue('silent_port')}/i"}
    configure_importer(urls.get(kind, lambda: service.url)(), timeout=0.5)
    _, port, _ = driver.start_server()
    service.serve()
    served = proxy(port)
    log = tmp_path / "s.log"
    log.write_text("log\n")
    job_over_the_wire(served, str(log))
    yield served, service
    driver.terminate_server()


@pytest.mark.slow
@pytest.mark.parametrize("uploading, outcome", [
    ("accepting", True), ("refusing", False), ("unreachable", False), ("silent", False),
], indirect=["uploading"], ids=["accepted", "refused", "unreachable", "slow-past-timeout"])
def test_upload_over_the_wire_answers_true_or_false_and_serves_on(driver, uploading, outcome):
    served, service = uploading
    assert served.generate_raskel_report({"post": True, "extra_key": "x"}) is outcome
    global_record, (record,), summary = read_raskel_file(results_file(driver))
    assert (record["id"], record["result"], record["Field"]) == ("tc1", "PASSX", "ABC")
    assert summary["num_successes"] == 1 and global_record["input_a"] == "value_a"
    if outcome:
        assert (received(service)["dns"], received(service)["extra"]) == ("db1", {"extra_key": "x"})
    assert served.test_connection()
