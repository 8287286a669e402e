"""The results file: its layout read back, the prefix rule and the atomic write."""
import errno
import os

import pytest

from velmora.halvern.raskel import GlobalRecord, ResultRecord, SummaryRecord
from velmora.halvern.raskel import utils
from velmora.halvern.raskel.resultsfile import format_results, parse_results, read_raskel_file
from velmora.halvern.raskel.utils import write_raskel_file

GLOBAL = GlobalRecord(test_suite="nightly", input_a="value_a",
                      custom_attr_c={"archive_file": "/logs/nightly.tgz"})
SUBTEST = ResultRecord(
    descr="Link \"up\" = ok", id="tc_link.sub_a(V1)", starttime="2026-01-02 03:04:05",
    stoptime="2026-01-02 03:04:09", logfile="/logs/tc.log", name="sub_a", pargs="", result="PASSX",
    script="/scripts/link.py", script_version=None, swversion="1.2", hwversion="", fwversion=None,
    tstversion="7",
    diag="child step\nfirst step\r\twith tab\u2028and line separator\nsection \u00e9\u4e2d",
    **{"Custom Field": "X", "#not a comment": "Y", "[not a section]": "", "": "EMPTY KEY",
       "self": "SELF", "key = value": "Z"})
TESTCASE = ResultRecord(id="tc_link", result="", diag="", flag=True, count=0, ratio=0.5,
                        items=["a", None], nested={"k": {"deep": [1]}})
SUMMARY = SummaryRecord(orvo_user="alice", test_host="host1", start_time="Jan-02-26 03:04:05",
                        num_scripts=2, num_successes=1, num_pauses=0, end_time="Jan-02-26 03:05:00")


@pytest.fixture
def logs(tmp_path):
    """A logs directory inside the test's own directory, so that anything
    written beside it shows up."""
    directory = tmp_path / "logs"
    directory.mkdir()
    return directory


def tree(root):
    return sorted(str(path.relative_to(root)) for path in root.rglob("*"))


@pytest.mark.parametrize("results", [[SUBTEST, TESTCASE], []], ids=["records", "no-results"])
def test_the_records_read_back_as_written(results):
    global_record, result_records, summary = parse_results(format_results(GLOBAL, results, SUMMARY))
    assert (global_record, result_records, summary) == (GLOBAL, results, SUMMARY)
    assert [type(record) for record in result_records] == [ResultRecord] * len(results)


def test_the_layout_is_one_field_per_line_in_sections():
    text = format_results(GlobalRecord(test_suite="nightly"),
                          [ResultRecord(id="tc1", diag="a\nb", **{"My Field": "X"})],
                          SummaryRecord(num_scripts=1, end_time=None))
    assert text == ('# raskel results, layout 1\n'
                    '\n'
                    '[global]\n'
                    'test_suite = "nightly"\n'
                    '\n'
                    '[result]\n'
                    'id = "tc1"\n'
                    'diag = "a\\nb"\n'
                    '"My Field" = "X"\n'
                    '\n'
                    '[summary]\n'
                    'num_scripts = 1\n'
                    'end_time = null\n')


VALID = "# raskel results, layout 1\n[global]\na = 1\n[summary]\n"


@pytest.mark.parametrize("text, message", [
    ("[global]\n[summary]\n", "not a test-management results file"),
    (VALID.replace("[summary]", "[totals]"), "line 4: unknown section"),
    (VALID.replace("[summary]", "[summary"), "line 4: unknown section"),
    ("# raskel results, layout 1\na = 1\n[global]\n[summary]\n", "line 2: a field before"),
    (VALID.replace("a = 1", "a: 1"), "line 3: a key is a plain word"),
    (VALID.replace("a = 1", '"a" 1'), "line 3: expected 'key = value'"),
    (VALID.replace("a = 1", "a = unquoted"), "line 3: Expecting value"),
    (VALID.replace("a = 1", "a = 1\na = 2"), "line 4: field 'a' is given twice"),
    (VALID.replace("[summary]\n", ""), "one \\[global\\] section"),
    (VALID + "[result]\n", "one \\[global\\] section"),
    (VALID.replace("[global]", "[result]\n[global]"), "one \\[global\\] section"),
], ids=["header", "section", "bracket", "orphan-field", "bare-key", "no-assign", "bad-json",
        "duplicate", "no-summary", "result-after-summary", "result-before-global"])
def test_text_off_the_layout_is_refused_naming_the_fault(text, message):
    with pytest.raises(ValueError, match=message):
        parse_results(text)


def test_a_value_that_cannot_be_written_names_its_field():
    with pytest.raises(TypeError, match="field 'when' of the result record"):
        format_results(GLOBAL, [ResultRecord(when=object())], SUMMARY)


@pytest.mark.parametrize("prefix", ["raskel", "myraskel", "..hidden", "my raskel"])
def test_the_file_is_written_in_the_directory_and_reads_back(logs, prefix):
    path = write_raskel_file(str(logs), prefix, GLOBAL, [SUBTEST, TESTCASE], SUMMARY)
    assert path == os.path.join(str(logs), prefix + ".results")
    assert tree(logs) == [prefix + ".results"]
    assert read_raskel_file(path) == (GLOBAL, [SUBTEST, TESTCASE], SUMMARY)


@pytest.mark.parametrize("prefix, error", [
    ("../escaped", ValueError), ("sub/raskel", ValueError), ("/tmp/raskel", ValueError),
    (".", ValueError), ("..", ValueError), ("nul\0byte", ValueError), (None, TypeError),
], ids=["parent", "subdirectory", "absolute", "dot", "dot-dot", "nul", "none"])
def test_a_prefix_that_is_not_a_plain_file_name_is_refused(tmp_path, logs, prefix, error):
    (logs / "sub").mkdir()
    before = tree(tmp_path)
    with pytest.raises(error, match="prefix must be"):
        write_raskel_file(str(logs), prefix, GLOBAL, [], SUMMARY)
    assert tree(tmp_path) == before


def test_a_symbolic_link_of_the_name_is_replaced_not_followed(tmp_path, logs):
    outside = tmp_path / "outside.txt"
    outside.write_text("keep me")
    (logs / "raskel.results").symlink_to(outside)
    write_raskel_file(str(logs), "raskel", GLOBAL, [], SUMMARY)
    assert outside.read_text() == "keep me"
    assert not (logs / "raskel.results").is_symlink()
    assert read_raskel_file(logs / "raskel.results") == (GLOBAL, [], SUMMARY)


def fail_fsync(descriptor):
    raise OSError(errno.ENOSPC, "No space left on device")


@pytest.mark.parametrize("break_write, records, error", [
    (None, [ResultRecord(when=object())], TypeError),
    (fail_fsync, [SUBTEST], OSError),
], ids=["unwritable-value", "disk-full"])
def test_a_failed_write_leaves_the_earlier_file_whole(monkeypatch, logs, break_write, records, error):
    path = logs / "raskel.results"
    write_raskel_file(str(logs), "raskel", GLOBAL, [TESTCASE], SUMMARY)
    earlier = path.read_bytes()
    if break_write:
        monkeypatch.setattr(utils.os, "fsync", break_write)
    with pytest.raises(error):
        write_raskel_file(str(logs), "raskel", GLOBAL, records, SUMMARY)
    assert path.read_bytes() == earlier
    assert tree(logs) == ["raskel.results"]
