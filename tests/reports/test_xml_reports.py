"""The details and summary XML reports: their documents, the indented form of
both files, and what a failure leaves in the logs directory."""
import os
import re
import resource
import signal
import xml.dom.minidom as minidom
import xml.etree.ElementTree as ET

import pytest

from velmora.kelvo.exceptions.support_faults import MissingArgError, TypeMismatchError
from velmora.kelvo.toplevel.kelvonode import KelvoNode

DETAILS, SUMMARY = "ResultsDetails.xml", "ResultsSummary.xml"
COUNTERS = ["aborted", "passed", "passx", "failed", "blocked", "skipped", "errored", "unknown",
            "never_ran"]


def whole_job(log):
    """A job with every kind of context, as (request, values) pairs of one
    client. Texts hold markup characters, quotes and characters beyond ASCII
    (no double quote in texts and no line break in attributes, whose escaping
    by minidom changed in Python 3.13)."""
    return [
        ("start_testsuite", dict(name="job <A&B>", submitter="s", user="u", archivefile="a.zip")),
        ("set_initinfo", dict(image="img 'x'", testbed="tb", release="r1", host="host1")),
        ("set_initinfo", dict(host="host2", orvo={"path": "/orvo/tree"})),
        ("start_setuphandler", dict(name="setup", logfilepath=log)),
        ("stop_setuphandler", {}),
        ("start_clean", {}),
        ("set_initinfo", dict(script="clean.sh", pargs="-a")),
        ("set_runinfo", dict(comment="cleaned")),
        ("stop_clean", {}),
        ("start_prerunhandler", dict(name="prerun")),
        ("stop_prerunhandler", {}),
        ("start_batchrun", {}),
        ("start_testscript", dict(logfilepath=log, taskid="t1")),
        ("set_initinfo", dict(pargs="--all", script={"name": "suite.py"})),
        ("add_testscript_tavhandler", dict(name="hook", criteria="always")),
        ("start_pretesthandler", dict(name="pretest")),
        ("stop_pretesthandler", {}),
        ("start_commonsetup", dict(logfilepath=log, description="prepare")),
        ("start_sharedpart", dict(name="shared")),
        ("start_trialstage", dict(id="s1", index="1", name="connect", logfilepath=log,
                                  continue_=True)),
        ("stop_trialstage", dict(result={"value": "passed"})),
        ("stop_sharedpart", dict(result={"mode": "override", "value": "passed"})),
        ("stop_commonsetup", dict(result={"mode": "override", "value": "PASSED"})),
        ("start_testcase", dict(tcid="tc1", logfilepath=log, name="first ü")),
        ("set_initinfo", dict(swversion="1.0", description="a > b")),
        ("add_customentry", dict(name="key&", value="v<1>")),
        ("start_pretestcasehandler", dict(name="pre")),
        ("stop_pretestcasehandler", {}),
        ("start_tavhandler", dict(name="harness")),
        ("pause", dict(condition="wait", pausefile="p")),
        ("unpause", {}),
        ("stop_tavhandler", {}),
        ("start_trialsegment", dict(sectionid="setup", logfilepath=log)),
        ("start_trialstage", dict(id="s2", index="1", name="outer", logfilepath=log,
                                  continue_=False)),
        ("start_trialstage", dict(id="s3", index="2", name="inner", logfilepath=log,
                                  continue_=True)),
        ("stop_trialstage", {}),
        ("stop_trialstage", {}),
        ("stop_trialsegment", dict(result={"mode": "override", "value": "passed"})),
        ("start_subtest", dict(subtcid="st1", logfilepath=log)),
        ("abort", dict(condition="broken", abortfile="abort.txt")),
        ("stop_subtest", dict(result={"mode": "override", "value": "failed"})),
        ("stop_testcase", dict(result={"mode": "override", "value": "passed"})),
        ("start_testcase", dict(tcid="tc2", logfilepath=log)),
        ("stop_testcase", dict(result={"mode": "override", "value": "blocked"})),
        ("start_commoncleanup", dict(logfilepath=log)),
        ("stop_commoncleanup", {}),
        ("start_posttesthandler", dict(name="posttest")),
        ("stop_posttesthandler", {}),
        ("stop_testscript", {}),
        ("stop_batchrun", dict(num_tasks=1)),
        ("start_postrunhandler", dict(name="postrun", logfilepath=log)),
        ("stop_postrunhandler", {}),
        ("start_reporthandler", dict(name="report")),
        ("stop_reporthandler", {}),
        ("stop_testsuite", {}),
    ]


def run_job(send, log):
    for request, values in whole_job(log):
        send(request, **values)


@pytest.fixture
def job_log(tmp_path):
    log = tmp_path / "job.log"
    log.write_text("job log\n")
    return str(log)


@pytest.fixture
def logs(driver):
    return driver._logsdir


def read(logs, name):
    with open(os.path.join(logs, name), "rb") as file:
        return file.read()


def reference(tree):
    """The reference pipeline: ElementTree bytes with declaration, parsed by
    minidom and printed with an indent of two blanks."""
    document = ET.tostring(tree, encoding="UTF-8", xml_declaration=True)
    return minidom.parseString(document).toprettyxml(indent="  ").encode()


def without_indent(tree):
    """The tree with the white space that indented it removed."""
    for element in tree.iter():
        for name in ("text", "tail"):
            if not (getattr(element, name) or "").strip():
                setattr(element, name, None)
    return tree


def test_both_files_of_a_whole_job_are_the_reference_text(driver, call, job_log, logs):
    run_job(call, job_log)
    assert call("generate_xml_reports") is None
    details = read(logs, DETAILS)
    assert details == reference(driver.generate_resultsdetails_dom(1))
    assert read(logs, SUMMARY) == reference(without_indent(ET.fromstring(read(logs, SUMMARY))))
    text = details.decode()
    assert text.startswith('<?xml version="1.0" ?>\n<kelvo xmlns=')
    assert text.endswith("</kelvo>\n") and "\r" not in text
    for line in text.splitlines()[1:]:
        assert re.fullmatch(r"(  )*<[^ /].*>|(  )*</[^ ]+>", line), line
    assert "    <name>job &lt;A&amp;B&gt;</name>\n" in text
    assert '<customEntry name="key&amp;">v&lt;1&gt;</customEntry>' in text
    assert "<name>first ü</name>" in text and "<image>img 'x'</image>" in text
    assert re.search(r"\n( *)<step>\n.*\n\1  <step>\n", text, re.S)
    assert "\n          <faultwatch/>\n" in text


def summary_lines(text):
    """The summary's lines with the times replaced by T and R."""
    text = re.sub(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", "T", text)
    return re.sub(r"<runtime>[^<]*</runtime>", "<runtime>R</runtime>", text).splitlines()


def counters(values):
    return [f"  <{name}>{values.get(name, 0)}</{name}>" for name in COUNTERS]


def test_summary_of_a_whole_job_has_its_counters_and_environment(call, job_log, logs):
    run_job(call, job_log)
    call("generate_xml_reports")
    # The testcases, the subtest, the counted common setup; sections count nothing.
    rolled_up = {"passed": 2, "failed": 1, "blocked": 1}
    assert summary_lines(read(logs, SUMMARY).decode()) == [
        '<?xml version="1.0" ?>',
        '<jobSummary archiveFilename="a.zip" orvoTreePath="/orvo/tree">',
        "  <jobName>job &lt;A&amp;B&gt;</jobName>",
        "  <image>img 'x'</image>",
        *counters(rolled_up),
        "  <total>4</total>",
        "  <success_rate>50.0</success_rate>",
        "  <starttime>T</starttime>",
        "  <stoptime>T</stoptime>",
        "  <runtime>R</runtime>",
        "  <testbed>tb</testbed>",
        "  <release>r1</release>",
        "  <submitter>s</submitter>",
        "  <user>u</user>",
        "  <debugProfile>0</debugProfile>",
        "  <host>host1</host>",
        "  <host>host2</host>",
        "</jobSummary>",
    ]


def test_summary_of_the_empty_testsuite_gives_every_element(driver):
    assert summary_lines(driver.generate_resultssummary()) == [
        '<?xml version="1.0" ?>',
        '<jobSummary archiveFilename="" orvoTreePath="">',
        "  <jobName/>",
        "  <image/>",
        *counters({}),
        "  <total>0</total>",
        "  <success_rate>0.0</success_rate>",
        "  <starttime>T</starttime>",
        "  <stoptime>T</stoptime>",
        "  <runtime>R</runtime>",
        "  <testbed/>",
        "  <release/>",
        "  <submitter/>",
        "  <user/>",
        "  <debugProfile>0</debugProfile>",
        "  <host/>",
        "</jobSummary>",
    ]


def test_the_reports_travel_over_the_wire_for_any_caller(driver, served, job_log, fault_of):
    served.register_client("h", "1", "nohost", "0")
    run_job(lambda request, **values: getattr(served, request)(
        dict(clienthost="h", pid="1", **values)), job_log)
    # A caller that never registered, with further entries that are ignored.
    assert served.generate_xml_reports({"clienthost": "x", "pid": "9", "more": [1]}) is None
    details = served.generate_resultsdetails(1)
    assert served.generate_resultsdetails("any") == details
    assert read(driver._logsdir, DETAILS) == details.encode()
    assert read(driver._logsdir, SUMMARY) == served.generate_resultssummary().encode()
    assert fault_of(served.generate_resultsdetails_dom, 1).faultCode == 1
    assert served.test_connection()


class WriteLog:
    """A binary file that keeps what each write received."""

    def __init__(self):
        self.writes = []

    def write(self, data):
        self.writes.append(bytes(data))


def test_the_details_report_goes_to_its_file_in_bounded_chunks(driver, call, job, monkeypatch):
    for number in range(400):
        call("start_testcase", tcid=f"tc{number}", logfilepath=job, description="é" * 2000)
        call("stop_testcase")
    files = {}

    def replace_file(path, write):
        files[os.path.basename(path)] = file = WriteLog()
        write(file)

    monkeypatch.setattr("velmora.utils.utils.replace_file", replace_file)
    call("generate_xml_reports")
    chunks = files[DETAILS].writes
    assert b"".join(chunks) == driver.generate_resultsdetails(1).encode()
    assert len(chunks) > 1 and max(map(len, chunks)) < (1 << 20) + 10_000
    assert b"".join(files[SUMMARY].writes) == driver.generate_resultssummary().encode()


class MarksItsParent(KelvoNode):
    """An element rendered by Python code that changes its parent."""

    def generate_dom(self, parent):
        parent.set("marked", "yes")
        ET.SubElement(parent, "mark").text = "set by Python"


def test_a_python_rendering_after_streamed_text_still_gives_the_whole_report(driver, call, job,
                                                                             logs):
    for number in range(400):
        call("start_testcase", tcid=f"tc{number}", logfilepath=job, description="é" * 2000)
        call("stop_testcase")
    # The testsuite's abort record comes after its job execution, which has
    # gone to the file by then; the testsuite is written again through a tree.
    driver._kelvo.testsuite.abort = MarksItsParent()
    call("generate_xml_reports")
    details = read(logs, DETAILS)
    assert details == driver.generate_resultsdetails(1).encode()
    assert details == reference(driver.generate_resultsdetails_dom(1))
    assert b'<testsuite marked="yes">' in details and details.count(b"<testcase>") == 400


@pytest.mark.parametrize("values, error", [
    ({"clienthost": "h"}, MissingArgError), ({"pid": "1"}, MissingArgError),
    ({"clienthost": "h", "pid": 1}, TypeMismatchError),
])
def test_a_bad_struct_writes_nothing(driver, logs, values, error):
    with pytest.raises(error):
        driver.generate_xml_reports(values)
    assert os.listdir(logs) == ["kelvo.log"]


def test_a_forbidden_character_is_replaced_with_a_warning(driver, call, job, logs):
    call("start_testcase", tcid="tc1", logfilepath=job)
    call("set_runinfo", comment="bell\x07 and \udc80")
    call("set_initinfo", name="nul\x00")
    call("generate_xml_reports")
    assert "<comment>bell\ufffd and \ufffd</comment>" in read(logs, DETAILS).decode()
    with open(driver._logfile, encoding="utf-8") as log:
        assert "each was replaced by U+FFFD" in log.read()


class Broken(KelvoNode):
    """An element whose rendering fails."""

    def generate_dom(self, parent):
        raise RuntimeError("this element cannot render")


def temporary_files(logs):
    return [name for name in os.listdir(logs) if name.endswith(".tmp")]


def test_a_failed_details_report_leaves_both_earlier_files(driver, call, job, logs):
    call("generate_xml_reports")
    earlier = read(logs, DETAILS), read(logs, SUMMARY)
    driver._kelvo.testsuite.abort = Broken()
    with pytest.raises(RuntimeError, match="cannot render"):
        call("generate_xml_reports")
    assert (read(logs, DETAILS), read(logs, SUMMARY)) == earlier
    assert temporary_files(logs) == []


def test_a_failed_summary_leaves_the_new_details_and_the_earlier_summary(driver, call, job, logs):
    call("generate_xml_reports")
    earlier_summary = read(logs, SUMMARY)
    driver._kelvo.testsuite.initinfo.name = 5
    with pytest.raises(TypeError, match="cannot serialize 5"):
        call("generate_xml_reports")
    assert b"<name>5</name>" in read(logs, DETAILS)
    assert read(logs, SUMMARY) == earlier_summary


@pytest.fixture
def file_size_limit():
    """Caps the size of files this process writes, as a full disk would stop
    them: a write beyond the cap fails with EFBIG."""
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

    def cap(size):
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, hard))

    yield cap
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    signal.signal(signal.SIGXFSZ, handler)


def test_a_full_disk_fails_naming_the_file_and_keeps_the_earlier_files(driver, call, job, logs,
                                                                       file_size_limit):
    call("generate_xml_reports")
    earlier = read(logs, DETAILS), read(logs, SUMMARY)
    call("start_testcase", tcid="tc1", logfilepath=job)
    call("set_runinfo", comment="x" * 200_000)
    file_size_limit(100_000)
    with pytest.raises(OSError, match=re.escape(
            f"cannot write {DETAILS} into the logs directory '{logs}': File too large")):
        call("generate_xml_reports")
    assert (read(logs, DETAILS), read(logs, SUMMARY)) == earlier
    assert temporary_files(logs) == []


def make_read_only(logs):
    os.chmod(logs, 0o500)
    return logs


def replace_by_a_file(logs):
    os.rename(logs, logs + ".moved")
    with open(logs, "w"):
        pass
    return logs + ".moved"


@pytest.mark.parametrize("break_directory", [
    pytest.param(make_read_only, marks=pytest.mark.skipif(
        os.geteuid() == 0, reason="permissions do not bind the superuser")),
    replace_by_a_file,
], ids=["read-only", "not a directory"])
def test_an_unwritable_logs_directory_fails_naming_the_file(driver, served, logs, fault_of,
                                                            break_directory):
    request = {"clienthost": "h", "pid": "1"}
    served.generate_xml_reports(request)
    earlier = read(logs, DETAILS), read(logs, SUMMARY)
    kept_in = break_directory(logs)
    try:
        fault = fault_of(served.generate_xml_reports, request)
        assert fault.faultCode == 1
        assert f"cannot write {DETAILS} into the logs directory '{logs}'" in fault.faultString
        assert served.test_connection()
        assert (read(kept_in, DETAILS), read(kept_in, SUMMARY)) == earlier
    finally:
        os.chmod(kept_in, 0o700)
