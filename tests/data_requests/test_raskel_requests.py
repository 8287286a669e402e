"""set_raskel and set_raskelextra: the testsuite's test-management block and the
custom fields of testcases and subtests, in-process and over the wire; and the
test-management requests missing from a server without the component."""
import subprocess
import sys

import pytest

from velmora.kelvo.exceptions.kelvo_faults import InvalidOperationError, UnknownClientError
from velmora.kelvo.exceptions.support_faults import MissingArgError, TypeMismatchError

BLOCK = {"dnsname": "db1", "post": {"status": "aStatus", "cmd": "aCmd"}, "bgPost": False,
         "attributes": [{"name": "input_a", "value": "value_a"},
                        {"name": "input_b", "value": "value_b"}]}


def suite(driver):
    return driver._kelvo.testsuite


def block_xml(driver):
    return driver._kelvo.generate_dom().find("testsuite/raskel")


LOG = object()  # stands for the log file path of the open job
TESTCASE = ("start_testcase", {"tcid": "tc1", "logfilepath": LOG})
SECTION = ("start_trialsegment", {"sectionid": "s1", "logfilepath": LOG})
TO_TESTSUITE = [("stop_testscript", {}), ("stop_batchrun", {})]


def step(stepid):
    return ("start_trialstage", {"id": stepid, "index": "1", "name": stepid, "continue_": False,
                                 "logfilepath": LOG})


def open_contexts(call, log, requests):
    """Sends the requests in order, below the test script of the open job."""
    for request, values in requests:
        call(request, **{key: log if value is LOG else value for key, value in values.items()})


# Contexts from which set_raskel reaches the testsuite.
DEPTHS = {"testsuite": TO_TESTSUITE, "testcase": [TESTCASE], "section": [TESTCASE, SECTION],
          "nested step": [TESTCASE, SECTION, step("st1"), step("st2")]}


@pytest.mark.parametrize("depth", DEPTHS)
def test_set_raskel_fills_the_block_of_the_enclosing_testsuite(driver, call, job, depth):
    open_contexts(call, job, DEPTHS[depth])
    assert call("set_raskel", **BLOCK) is None
    block = suite(driver).raskel
    assert (block.dnsname, block.bgPost, block.post.status, block.post.cmd) == (
        "db1", False, "aStatus", "aCmd")
    assert [(a.attrs["name"], a.value) for a in block.attributes] == [
        ("input_a", "value_a"), ("input_b", "value_b")]
    xml = block_xml(driver)
    assert [child.tag for child in xml] == ["dnsname", "bgPost", "post", "attribute", "attribute"]
    assert (xml.find("attribute").attrib, xml.find("attribute").text) == (
        {"name": "input_a"}, "value_a")


def test_set_raskel_with_only_the_client_changes_nothing(driver, call, job):
    call("set_raskel", **BLOCK)
    before = [(child.tag, child.text) for child in block_xml(driver)]
    assert call("set_raskel") is None
    assert [(child.tag, child.text) for child in block_xml(driver)] == before


@pytest.mark.parametrize("opened, named", [([], "None"), ([("start_clean", {})], "Clean")],
                         ids=["no-context", "clean-phase-has-no-link"])
@pytest.mark.parametrize("mode", ["strict", "lenient"])
def test_set_raskel_without_a_testsuite_above_is_an_invalid_operation(driver, call, caplog, opened,
                                                                      named, mode):
    if opened:
        call("start_testsuite", name="job1", submitter="s", user="u", archivefile="a.zip")
        open_contexts(call, "", opened)
    call("set_mode", mode=mode)
    message = f"INVALID_OPERATION. Cannot ' set raskel ' in {named}."
    if mode == "strict":
        with pytest.raises(InvalidOperationError) as raised:
            call("set_raskel", **BLOCK)
        assert raised.value.faultString == f"In process 1 on h: {message}"
    else:
        assert call("set_raskel", **BLOCK) is None
    assert message in caplog.text and suite(driver).raskel.dnsname is None


@pytest.mark.parametrize("request_name", ["set_raskel", "set_raskelextra"])
@pytest.mark.parametrize("struct, error", [
    ({"clienthost": "h"}, MissingArgError),
    ({"pid": "1"}, MissingArgError),
    ({"pid": 1, "clienthost": "h"}, TypeMismatchError),
    ({"pid": "1", "clienthost": "elsewhere"}, UnknownClientError),
    (None, TypeError),
    (["pid", "1"], TypeError),
], ids=["no-pid", "no-host", "pid-not-text", "unknown-client", "no-struct", "not-a-mapping"])
def test_requests_refuse_a_bad_struct_or_client(driver, client, job, request_name, struct, error):
    with pytest.raises(error):
        getattr(driver, request_name)(struct)


@pytest.mark.parametrize("values", [{"dnsname": "other", "attributes": "input_a"},
                                    {"dnsname": 5}, {"dnsname": "other", "post": "sent"},
                                    {"attributes": [{"name": "new"}, {"name": 1}]}])
def test_what_the_block_refuses_fails_the_request_and_changes_nothing(driver, call, job, values):
    call("set_raskel", **BLOCK)
    before = [(child.tag, child.text) for child in block_xml(driver)]
    with pytest.raises(TypeMismatchError):
        call("set_raskel", **values)
    assert [(child.tag, child.text) for child in block_xml(driver)] == before


def first_testcase(driver):
    return suite(driver).batchrun.testscripts[0].testcases[0]


def test_custom_fields_are_stored_upper_cased_under_their_own_keys(driver, call, job):
    call("start_testcase", tcid="tc1", logfilepath=job)
    assert first_testcase(driver).raskelextra is None
    assert call("set_raskelextra", Input_A="abc", other="Mixed Case") is None
    call("set_raskelextra", Input_A="second", new="x")
    assert first_testcase(driver).raskelextra == {"Input_A": "SECOND", "other": "MIXED CASE",
                                                  "new": "X"}
    call("start_subtest", subtcid="sub1", logfilepath=job)
    call("set_raskelextra", field="sub")
    assert first_testcase(driver).subtests[0].raskelextra == {"field": "SUB"}
    assert len(first_testcase(driver).raskelextra) == 3


def test_custom_fields_of_only_the_client_make_an_empty_mapping_once(driver, call, job):
    call("start_testcase", tcid="tc1", logfilepath=job)
    call("set_raskelextra")
    assert first_testcase(driver).raskelextra == {}
    call("set_raskelextra", kept="a")
    call("set_raskelextra")
    assert first_testcase(driver).raskelextra == {"kept": "A"}


def test_a_custom_field_that_is_no_text_fails_and_stores_nothing(driver, call, job):
    call("start_testcase", tcid="tc1", logfilepath=job)
    call("set_raskelextra", kept="a")
    with pytest.raises(TypeMismatchError, match="for number"):
        call("set_raskelextra", first="b", number=5)
    assert first_testcase(driver).raskelextra == {"kept": "A"}


# Where custom fields cannot go: the contexts opened, and the one named.
NOT_A_TEST = {
    "testsuite": (TO_TESTSUITE, "TestSuite"),
    "test script": ([], "TestScript"),
    "section": ([TESTCASE, SECTION], "TrialSegment(tag='section', name='s1')"),
}


@pytest.mark.parametrize("where", NOT_A_TEST)
@pytest.mark.parametrize("mode", ["strict", "lenient"])
def test_custom_fields_elsewhere_are_an_invalid_operation(driver, call, job, caplog, where, mode):
    requests, named = NOT_A_TEST[where]
    open_contexts(call, job, requests)
    call("set_mode", mode=mode)
    message = f"INVALID_OPERATION. Cannot ' set custom raskel attributes ' in {named}."
    if mode == "strict":
        with pytest.raises(InvalidOperationError, match="In process 1 on h: INVALID_OPERATION"):
            call("set_raskelextra", field="x")
    else:
        assert call("set_raskelextra", field="x") is None
    assert message in caplog.text
    tests = suite(driver).batchrun.testscripts[0].testcases
    assert all(test.raskelextra is None for test in tests)


def test_both_requests_over_the_wire(driver, served, fault_of, tmp_path):
    served.register_client("h", "1", "nohost", "0")
    me = {"clienthost": "h", "pid": "1"}
    served.start_testsuite(dict(me, name="job1", submitter="s", user="u", archivefile="a.zip"))
    assert served.set_raskel(dict(me, **BLOCK)) is None
    fault = fault_of(served.set_raskelextra, dict(me, field="x"))
    assert fault.faultCode == 111
    assert "Cannot ' set custom raskel attributes ' in TestSuite." in fault.faultString
    assert fault_of(served.set_raskel, {"pid": "1"}).faultCode == 1
    served.start_batchrun(me)
    served.start_testscript(dict(me, logfilepath=str(tmp_path / "s.log")))
    served.start_testcase(dict(me, tcid="tc1", logfilepath=str(tmp_path / "s.log")))
    assert served.set_raskelextra(dict(me, Field="abc")) is None
    assert served.test_connection()


# Serves a driver from a fresh interpreter in which the test-management
# component cannot be imported; prints the port, serves until stdin closes.
SERVER_WITHOUT_COMPONENT = """
import sys
sys.modules["velmora.halvern.raskel"] = None
from velmora.kelvo.tavdriver import TavDriver
driver = TavDriver(sys.argv[1], "kelvo.log")
print(driver.start_server()[1], flush=True)
sys.stdin.read()
driver.terminate_server()
"""

TEST_MANAGEMENT = [("set_raskel", ({"clienthost": "h", "pid": "1"},)),
                   ("set_raskelextra", ({"clienthost": "h", "pid": "1"},)),
                   ("generate_raskel_report", ()), ("generate_raskel_results", ()),
                   ("get_raskel_resultrecord", ({},))]


@pytest.mark.slow
def test_without_the_component_the_five_requests_are_unknown_methods(tmp_path, proxy, fault_of):
    server = subprocess.Popen([sys.executable, "-c", SERVER_WITHOUT_COMPONENT, str(tmp_path)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        remote = proxy(int(server.stdout.readline()))
        remote.register_client("h", "1", "nohost", "0")
        unknown = fault_of(remote.no_such_request, {})
        for name, args in TEST_MANAGEMENT:
            fault = fault_of(getattr(remote, name), *args)
            assert (fault.faultCode, fault.faultString) == (
                unknown.faultCode, unknown.faultString.replace("no_such_request", name))
        assert remote.test_connection()
    finally:
        server.stdin.close()
        status = server.wait(timeout=60)
        server.stdout.close()
    assert status == 0
