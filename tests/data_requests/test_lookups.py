"""Result lookups by id from inside a test script, the search of the server's
own log file, and the testsuite information."""
import os

import pytest

from velmora.kelvo.exceptions import kelvo_faults
from request_kinds import answer, as_client, open_context

# Any power-of-two chunk of the log search up to this size has a boundary here.
CHUNK = 1 << 20
NEEDLE = "a text that straddles two chunks"


@pytest.fixture
def two_scripts(send, log):
    """Script task2 with tc9, then script task1 with tc1 (passed, its subtest
    st1 failed) and tc2, never set, in whose section a step is open."""
    open_context(send, "batchrun", log)
    send("start_testscript", logfilepath=log, taskid="task2")
    send("start_testcase", tcid="tc9", logfilepath=log)
    send("stop_testcase", result={"value": "passed"})
    send("stop_testscript")
    send("start_testscript", logfilepath=log, taskid="task1")
    send("start_testcase", tcid="tc1", logfilepath=log)
    send("start_subtest", subtcid="st1", logfilepath=log)
    send("stop_subtest", result={"value": "FAILED"})
    send("stop_testcase", result={"value": "Passed"})
    send("start_testcase", tcid="tc2", logfilepath=log)
    send("start_trialsegment", sectionid="setup", logfilepath=log)
    send("start_trialstage", id="s1", index="1", logfilepath=log, name="n", continue_=True)


@pytest.mark.parametrize("request_name, key, id, expected", [
    ("get_tc_result", "tcid", "tc1", "passed"),
    ("get_tc_result", "tcid", "tc2", ""),
    ("get_subtc_result", "subtcid", "st1", "failed"),
    ("get_tc_result", "tcid", "tc9", 102),
    ("get_tc_result", "tcid", "st1", 102),
    ("get_subtc_result", "subtcid", "tc1", 103),
])
def test_lookups_from_a_step_know_the_ids_of_the_enclosing_script(send, two_scripts,
                                                                  request_name, key, id,
                                                                  expected):
    assert answer(send, request_name, **{key: id}) == expected


@pytest.mark.parametrize("kind", ["none", "testsuite", "batchrun", "clean"])
@pytest.mark.parametrize("request_name, key, code, kind_name", [
    ("get_tc_result", "tcid", 102, "Testcase"), ("get_subtc_result", "subtcid", 103, "Subtest")])
def test_no_enclosing_script_is_an_unknown_id(send, log, fault_of, kind, request_name, key, code,
                                              kind_name):
    open_context(send, kind, log)
    fault = fault_of(lambda: send(request_name, **{key: "x1"}))
    assert (fault.faultCode, fault.faultString) == (code, f"{kind_name} with ID x1 not found")


@pytest.mark.parametrize("values, pid, code", [({"tcid": 7}, "1", "generic"),
                                               ({}, "1", "generic"),
                                               ({"tcid": "tc1"}, "9", 108)])
def test_lookup_refusals(send, values, pid, code):
    assert answer(as_client(send, pid), "get_tc_result", **values) == code


def test_enclosing_script_is_found_upwards_or_refused(driver, call, log):
    open_context(call, "step", log)
    script = driver._kelvo.testsuite.batchrun.testscripts[0]
    assert driver._find_parent_testscript(driver._get_current_context("h", "1")) is script
    with pytest.raises(kelvo_faults.TestscriptNotFound) as raised:
        driver._find_parent_testscript(driver._kelvo.testsuite)
    assert raised.value.faultCode == 101


@pytest.mark.parametrize("struct, found", [
    ({"msg": "TavDriver logger initialized"}, True),
    ({"msg": "never logged"}, False),
    ({"msg": ""}, True),
    ({"msg": "TavDriver logger initialized", "clienthost": "h", "pid": "never registered"}, True),
])
def test_log_file_contains_what_the_server_logged(target, struct, found):
    assert target.log_file_contains(struct) is found


def append_to_log(driver, text):
    with open(driver._logfile, "a", encoding="utf-8") as logfile:
        logfile.write(text)


@pytest.mark.parametrize("offset, written, sought", [
    (CHUNK - len(NEEDLE) // 2, NEEDLE, NEEDLE),
    (CHUNK - len(NEEDLE), NEEDLE, NEEDLE),
    (CHUNK, NEEDLE, NEEDLE),
    (2 * CHUNK + 100, NEEDLE, NEEDLE),
    (CHUNK - 3, "Ünïcödé ✓", "Ünïcödé ✓"),
    (CHUNK - len(NEEDLE) // 2, NEEDLE, NEEDLE + " but is absent"),
], ids=["straddling", "ending-at-boundary", "starting-at-boundary", "at-the-end", "unicode",
        "absent"])
def test_large_log_is_searched_across_chunk_boundaries(driver, target, offset, written, sought):
    """The log holds ASCII text up to `offset` characters, then the written
    text, then more filler: over 2 MiB in all."""
    filler = "." * (offset - os.path.getsize(driver._logfile))
    append_to_log(driver, filler + written + "." * (CHUNK + 200))
    assert target.log_file_contains({"msg": sought}) is (written == sought)


def descriptors_open_on(path):
    """This process's descriptors open on `path`; other threads' sockets and
    files come and go meanwhile and are not counted."""
    fds = "/proc/self/fd"
    target = os.path.realpath(path)
    found = []
    for fd in os.listdir(fds):
        try:
            if os.readlink(os.path.join(fds, fd)) == target:
                found.append(fd)
        except OSError:  # closed while listed
            pass
    return found


@pytest.mark.parametrize("struct", [["msg"], {}, {"msg": 5}, {"msg": None}])
def test_bad_structs_are_refused_and_the_log_is_closed(driver, struct):
    before = descriptors_open_on(driver._logfile)
    with pytest.raises((TypeError, KeyError), match="msg|struct"):
        driver.log_file_contains(struct)
    assert descriptors_open_on(driver._logfile) == before


@pytest.mark.parametrize("struct", [{"msg": "x"}, ["bad struct"]])
def test_missing_log_file_is_the_first_refusal(driver, target, struct):
    os.remove(driver._logfile)
    assert answer(lambda op, **v: getattr(target, op)(struct), "log_file_contains") == "generic"
    with pytest.raises(FileNotFoundError):
        driver.log_file_contains(struct)


@pytest.mark.parametrize("struct", [{}, {"clienthost": "h", "pid": "never registered"},
                                    "not read"])
def test_testsuite_information_is_an_empty_struct(target, struct):
    assert target.get_testsuite_info(struct) == {}
