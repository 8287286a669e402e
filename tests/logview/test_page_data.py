"""The page data of the log view: what generate_html hands to its template."""
import datetime as dt
import gc
import os
import subprocess
import sys
import textwrap
import types

import pytest

from velmora.kelvo.logview import pagewright
from velmora.results import RESULT_VALUES, Aborted, Blocked, Errored, Failed, Passed, Skipped

PAGE_KEYS = ["testscripts", "context", "runtime", "date", "overall_result", "total_pass",
             "total_fail", "end_time"]
TEST_KEYS = ["name", "id", "result", "runtime", "initinfo", "sections"]


def test_job_without_scripts_still_has_every_page_value(job, page_data):
    suite = job()
    suite.batchrun.stoptime = dt.datetime(2024, 5, 1, 10, 0, 7)
    suite.batchrun.runtime = dt.timedelta(seconds=7)
    page = page_data(suite)
    assert list(page) == PAGE_KEYS
    assert page["testscripts"] == [] and page["context"] is suite
    assert (page["runtime"], page["date"], page["overall_result"]) == ("0:00:07", "2024-05-01",
                                                                       "PASSED")
    assert (page["total_pass"], page["total_fail"]) == (0, 0)
    assert page["end_time"] == dt.datetime(2024, 5, 1, 10, 0, 7)


def test_script_lists_common_setup_testcases_and_common_cleanup_only(job, script_of, sliced,
                                                                      log_file, page_data):
    suite = job()
    script = script_of(suite, name="login.py", taskid="7")
    script.runtime = dt.timedelta(seconds=3)
    path = log_file("log\n")
    for kind in ("commonCleanup", "commonVerify", "commonModify", "commonSetup"):
        script.add_trialsegment(sectionid=kind)
    for tcid in ("tc1", "tc2"):
        case = script.add_testcase(tcid=tcid, name=tcid)
        sliced(case.add_trialsegment(sectionid="section1"), path)
    sliced(script.testcases[0].add_subtest(subtcid="tc1.1").add_trialsegment(sectionid="s"), path)
    (record,) = page_data(suite)["testscripts"]
    assert list(record) == ["name", "id", "runtime", "initinfo", "testcases"]
    assert (record["name"], record["id"], record["initinfo"]) == ("login.py", "7", script.initinfo)
    assert record["runtime"] == dt.timedelta(seconds=3)
    assert [test["name"] for test in record["testcases"]] == ["commonSetup", "tc1", "tc2",
                                                              "commonCleanup"]
    assert [len(test["sections"]) for test in record["testcases"]] == [0, 1, 1, 0]


def test_common_section_lists_its_shared_parts(job, script_of, sliced, log_file, page_data):
    suite = job()
    setup = script_of(suite).add_trialsegment(sectionid="commonSetup")
    setup.set_args(result={"value": "passed"})
    setup.runtime = dt.timedelta(seconds=2)
    parts = [sliced(setup.add_sharedpart(name=name), log_file(f"{name} ran\n"))
             for name in ("connect", "configure")]
    parts[1].set_args(result={"value": "failed"})
    (test,) = page_data(suite)["testscripts"][0]["testcases"]
    assert list(test) == TEST_KEYS + ["display_name"]
    assert test["initinfo"] is None and "metadata" not in test
    assert test["name"] == test["id"] == test["display_name"] == "commonSetup"
    assert (test["result"], test["runtime"]) == ("passed", dt.timedelta(seconds=2))
    assert [(s["data"], s["result"], s["logs"]["data"]) for s in test["sections"]] == [
        (parts[0], "", "connect ran\n"), (parts[1], "failed", "configure ran\n")]
    assert all(list(s) == ["data", "result", "logs"] for s in test["sections"])


@pytest.mark.parametrize("fields, display_name", [
    ({"tcid": "tc1", "name": "Login"}, "tc1: Login"),
    ({"tcid": "tc1", "name": "tc1"}, "tc1"),
    ({"tcid": "tc1"}, "tc1: "),
    ({"tcid": "<a>", "name": "x & \"y\""}, "<a>: x & \"y\""),
], ids=["id-and-name", "name-is-id", "no-name", "markup-kept-as-text"])
def test_display_name_of_a_testcase(job, script_of, page_data, fields, display_name):
    suite = job()
    case = script_of(suite).add_testcase(**fields)
    (test,) = page_data(suite)["testscripts"][0]["testcases"]
    assert list(test) == TEST_KEYS + ["metadata", "display_name"]
    assert (test["id"], test["initinfo"], test["display_name"]) == (
        fields["tcid"], case.initinfo, display_name)


@pytest.mark.parametrize("versions, metadata", [
    ({"swversion": None, "hwversion": "None", "fwversion": "none", "tstversion": 4.2},
     {"tstwversion": 4.2}),
    ({"swversion": "", "hwversion": "b2", "fwversion": "NONE", "tstversion": "t1"},
     {"swversion": "", "hwversion": "b2", "fwversion": "NONE", "tstwversion": "t1"}),
    ({}, {}),
], ids=["none-values-left-out", "empty-text-kept-in-order", "nothing-set"])
def test_version_metadata_of_a_testcase(job, script_of, page_data, versions, metadata):
    suite = job()
    case = script_of(suite).add_testcase(tcid="tc1")
    for field, value in versions.items():
        setattr(case.initinfo, field, value)
    (test,) = page_data(suite)["testscripts"][0]["testcases"]
    assert list(test["metadata"].items()) == list(metadata.items())


@pytest.mark.parametrize("content, begin, size, text", [
    (b"one line", 0, -1, "one line"),
    (b"a\nb\nc\n", 0, -1, "a\nb\nc\n"),
    (b"0123456789", 3, 4, "3456"),
    (b"0123456789", 4, -1, "456789"),
    (b"0123456789", 8, 100, "89"),
    (b"0123456789", 10, 5, ""),
    (b"0123456789", 50, -1, ""),
    (b"0123456789", 3, 0, ""),
    (b"a\r\nb\rc", 0, -1, "a\nb\nc"),
    ("\u00e9t\u00e9 ok".encode(), 2, 3, "t\u00e9"),
    (b"ok \xff\xfe end", 0, -1, "ok \ufffd\ufffd end"),
], ids=["whole", "three-lines", "begin-and-size", "to-the-end", "size-beyond-end",
        "begin-at-end", "begin-beyond-end", "size-zero", "line-ends", "bytes-not-characters",
        "undecodable-bytes-replaced"])
def test_log_slice_of_a_section(job, script_of, sliced, log_file, page_data,
                                content, begin, size, text):
    suite = job()
    section = script_of(suite).add_testcase(tcid="tc1").add_trialsegment(sectionid="setup")
    sliced(section, log_file(content), begin, size)
    (record,) = page_data(suite)["testscripts"][0]["testcases"][0]["sections"]
    assert record["logs"] == {"data": text, "height": (text.count("\n") + 2) * 14}


@pytest.mark.parametrize("text, height", [("no line break", 28), ("", 28), ("a\nb\nc\n", 70)],
                         ids=["one-line", "empty", "three-line-breaks"])
def test_height_of_a_log_box(job, script_of, sliced, log_file, page_data, text, height):
    suite = job()
    setup = script_of(suite).add_trialsegment(sectionid="commonSetup")
    sliced(setup.add_sharedpart(name="part"), log_file(text))
    (record,) = page_data(suite)["testscripts"][0]["testcases"][0]["sections"]
    assert record["logs"]["height"] == height


@pytest.mark.parametrize("content, size, text, omitted", [
    (b"0123456789abcdef", -1, "01234567", 8),
    (b"0123456789abcdef", 10, "01234567", 2),
    (b"0123456\xc3\xa9", -1, "0123456", 2),
    (b"0123456789", 8, "01234567", None),
], ids=["to-the-end", "recorded-size", "cut-inside-a-character", "exactly-the-limit"])
def test_a_slice_longer_than_the_limit_is_cut(job, script_of, sliced, log_file, page_data,
                                              monkeypatch, content, size, text, omitted):
    monkeypatch.setattr(pagewright, "slice_limit", 8)
    suite = job()
    section = script_of(suite).add_testcase(tcid="tc1").add_trialsegment(sectionid="setup")
    sliced(section, log_file(content), 0, size)
    (record,) = page_data(suite)["testscripts"][0]["testcases"][0]["sections"]
    assert record["logs"]["data"] == text
    assert record["logs"].get("omitted") == omitted


def not_regular(tmp_path, name):
    """A directory, or a fifo that no process writes (opening it must not wait)."""
    path = tmp_path / name
    if name == "fifo":
        os.mkfifo(path)
    else:
        path.mkdir()
    return path


@pytest.mark.parametrize("make_log, begin, size, error", [
    (lambda tmp: tmp / "missing.log", 0, -1, FileNotFoundError),
    (lambda tmp: "", 0, -1, FileNotFoundError),
    (lambda tmp: not_regular(tmp, "dir"), 0, -1, ValueError),
    (lambda tmp: not_regular(tmp, "fifo"), 0, -1, ValueError),
    (lambda tmp: "present", "3", -1, TypeError),
    (lambda tmp: "present", 0, 2.0, TypeError),
    (lambda tmp: "present", -1, -1, ValueError),
], ids=["missing-file", "no-log-file", "directory", "fifo", "begin-as-text", "size-not-whole",
        "negative-begin"])
def test_an_unreadable_slice_fails_the_whole_page(job, script_of, sliced, log_file, tmp_path,
                                                  make_log, begin, size, error):
    suite = job()
    present = log_file("log text\n")
    path = make_log(tmp_path)
    section = script_of(suite).add_testcase(tcid="tc1").add_trialsegment(sectionid="setup")
    sliced(section, present if path == "present" else path)
    section.get_logfile().attrs.update(begin=begin, size=size)
    with pytest.raises(error):
        pagewright.generate_html(suite)


def test_a_context_that_is_no_testsuite_fails(job, script_of):
    script = script_of(job())
    with pytest.raises(AttributeError, match="batchrun"):
        pagewright.generate_html(context=script)


@pytest.mark.parametrize("stoptime, end_time", [
    (dt.datetime(2024, 5, 1, 10, 0, 0), dt.datetime(2024, 5, 1, 10, 0, 0)),
    (dt.datetime(2024, 5, 1, 10, 0, 0, 1), dt.datetime(2024, 5, 1, 10, 0, 1)),
    (dt.datetime(2024, 5, 1, 23, 59, 59, 500000), dt.datetime(2024, 5, 2, 0, 0, 0)),
], ids=["whole-second", "one-microsecond-more", "into-the-next-day"])
def test_end_time_is_rounded_up_and_date_is_the_stop_date(job, page_data, stoptime, end_time):
    suite = job()
    suite.batchrun.stoptime = stoptime
    page = page_data(suite)
    assert (page["end_time"], page["date"]) == (end_time, "2024-05-01")


@pytest.mark.parametrize("runtime, text", [
    (dt.timedelta(seconds=5), "0:00:05"),
    (dt.timedelta(hours=12, minutes=3), "12:03:00"),
    (dt.timedelta(days=1, seconds=3661), "1 day, 1:01:01"),
    (dt.timedelta(days=2, microseconds=5), "2 days, 0:00:00.000005"),
], ids=["seconds", "hours", "one-day", "days-and-a-fraction"])
def test_run_time_text(job, page_data, runtime, text):
    suite = job()
    suite.batchrun.runtime = runtime
    assert page_data(suite)["runtime"] == text


@pytest.mark.parametrize("counters, overall, total_pass, total_fail", [
    ({}, Passed, 0, 0),
    ({"passed": 3, "passx": 2, "unknown": 4, "never_ran": 1}, Passed, 5, 0),
    ({"failed": 2, "skipped": 1}, Passed + Failed + Skipped, 0, 2),
    ({"skipped": 4}, Skipped, 0, 0),
    ({"blocked": 1, "errored": 1}, Errored, 0, 2),
    ({"failed": 1, "errored": 2, "aborted": 3, "blocked": 4, "skipped": 5}, Aborted, 0, 10),
], ids=["nothing-counted", "successes-only", "failed-and-skipped", "skipped-only",
        "blocked-and-errored", "every-failure-kind"])
def test_overall_result_and_totals(job, page_data, counters, overall, total_pass, total_fail):
    suite = job()
    suite.summary.set_args(**counters)
    page = page_data(suite)
    assert pagewright.get_overall_result(suite.summary) is overall
    assert page["overall_result"] == str(overall).upper()
    assert (page["total_pass"], page["total_fail"]) == (total_pass, total_fail)


def test_overall_result_of_a_blocked_run():
    class Counts:
        failed = errored = aborted = skipped = 0
        blocked = 1

    assert pagewright.get_overall_result(summary=Counts()) is Blocked


def test_the_log_view_holds_each_result_value_of_the_one_table_under_its_name():
    assert [getattr(pagewright, repr(value)) for value in RESULT_VALUES] == list(RESULT_VALUES)


# Loads the log view after the result values' table lost one value, or
# gained a better one first.
TABLE_CHANGES = {
    "without-aborted": ("results.RESULT_VALUES = results.RESULT_VALUES[:-1]",
                        "the counter aborted adds to the overall result, but"
                        " velmora.results.RESULT_VALUES has no value of that name"),
    "a-better-first": ("results.RESULT_VALUES = (results.Result('Perfect', -1),)"
                       " + results.RESULT_VALUES",
                       "PERFECT"),
}


@pytest.mark.parametrize("change, shown", TABLE_CHANGES.values(), ids=TABLE_CHANGES.keys())
def test_the_log_view_reads_the_result_values_from_their_table_at_load(change, shown):
    code = textwrap.dedent(f"""
        import velmora.results as results
        {change}
        try:
            from velmora.kelvo.logview import pagewright
        except Exception as error:
            print(error)
        else:
            class Counts:
                failed = errored = aborted = skipped = blocked = 0
            print(str(pagewright.get_overall_result(Counts())))
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, shown), done.stderr


def test_the_page_leaves_the_collector_switch_as_the_process_sets_it(job, monkeypatch):
    """The template switches the collector off while the page renders, as
    another thread may: it stays off after the page, and it ran before."""
    seen = []

    class Template:
        def render(self, page_info):
            seen.append(gc.isenabled())
            gc.disable()
            return "rendered page"

    environment = types.SimpleNamespace(filters={}, get_template=lambda name: Template())
    monkeypatch.setattr(pagewright, "jinja2", types.SimpleNamespace(
        PackageLoader=lambda package, folder: None, Environment=lambda loader, **settings: environment))
    try:
        assert pagewright.generate_html(job()) == "rendered page"
        assert (seen, gc.isenabled()) == ([True], False)
    finally:
        gc.enable()
