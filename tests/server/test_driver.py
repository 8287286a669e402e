"""The driver in-process: construction and its log, the class surface, the
report switches and limits, invalid-request messages and the modes."""
import gc
import logging
import os
import subprocess
import sys

import pytest

from velmora.kelvo import tavdriver
from velmora.kelvo.exceptions.kelvo_faults import InvalidOperationError, UnknownClientError
from velmora.kelvo.exceptions.support_faults import MissingArgError, TypeMismatchError
from velmora.kelvo.tavdriver import TavDriver
from velmora.kelvo.testscript.trialsegment import TrialSegment
from velmora.kelvo import testsuite

PACKAGE_LOGGER = logging.getLogger("velmora.kelvo")


def test_construction_sets_up_the_driver_and_its_log(tmp_path, capsys):
    logsdir = tmp_path / "a" / "b" / "logs"
    driver = TavDriver(str(logsdir), "kelvo.log", verbose=True, port=4242)
    assert capsys.readouterr().out == "*" * 80 + "\nStarting TavDriver...\n" + "*" * 80 + "\n"
    assert logsdir.is_dir() and driver._logfile == str(logsdir / "kelvo.log")
    assert driver.port == 4242 and driver.host == "127.0.0.1"
    assert driver._strictness == TavDriver.Mode.Strict == 1 and TavDriver.Mode.Lenient == 0
    assert driver._hierarchy[:2] == [None, testsuite.TestSuite] and driver._hierarchy[-2] is TrialSegment
    assert list(driver._error_msgs) == ["invalid_stop_request", "invalid_start_request",
                                        "duplicate_id", "no_initinfo", "no_runinfo",
                                        "duplicate_infrahandler", "invalid_operation"]
    assert not PACKAGE_LOGGER.propagate and PACKAGE_LOGGER.level == logging.DEBUG
    assert "TavDriver logger initialized" in (logsdir / "kelvo.log").read_text()


def test_absolute_log_file_name_wins_and_quiet_driver_prints_nothing(tmp_path, capsys):
    driver = TavDriver(str(tmp_path / "logs"), str(tmp_path / "elsewhere.log"))
    assert driver._logfile == str(tmp_path / "elsewhere.log") and driver.port == 0
    assert capsys.readouterr().out == ""


def test_port_written_in_a_forked_child_is_read_by_the_parent(driver):
    child = tavdriver.multiprocessing.Process(target=setattr, args=(driver, "_port", 5151))
    child.start()
    child.join()
    assert driver.port == 5151


def test_port_and_host_read_as_attributes(tmp_path):
    driver = TavDriver(str(tmp_path / "logs"), "kelvo.log", port=4242)
    assert (driver.port, driver.host) == (4242, "127.0.0.1")
    driver._port = 4343
    assert driver.port == 4343


def log_after(driver, action):
    """What the server log gains while `action` runs."""
    with open(driver._logfile, encoding="utf-8") as log:
        log.seek(0, os.SEEK_END)
        action()
        return log.read()


# Requests whose calls the server log shows, and requests it does not.
LOGGING = [
    ("register_client", ("h", "2", "h", "1"), True),
    ("start_testsuite", ({"name": "j", "submitter": "s", "user": "u", "archivefile": "a",
                          "clienthost": "h", "pid": "1"},), True),
    ("set_max", ({"errors": 3},), True),
    ("enable_rerun", ({},), True),
    ("get_summary", ({"clienthost": "h", "pid": "1"},), True),
    ("set_mode", ({"mode": "strict"},), False),
    ("get_stack_size", ({},), False),
    ("test_connection", (), False),
    ("get_results", ({},), False),
]


@pytest.mark.parametrize("name, args, logged", LOGGING, ids=[row[0] for row in LOGGING])
def test_the_server_log_shows_the_calls_of_logged_requests(driver, client, name, args, logged):
    text = log_after(driver, lambda: getattr(driver, name)(*args))
    assert (f"Entering {name} " in text and f"Exiting {name} " in text) is logged


TEST_MANAGEMENT = ["set_raskelextra", "set_raskel", "generate_raskel_report",
                   "generate_raskel_results", "get_raskel_resultrecord"]


# Loads the driver module in a fresh interpreter, with the test-management
# component made unimportable when asked, and prints which requests exist.
SURFACE_PROBE = """
import sys
if sys.argv[1] == "without":
    sys.modules["velmora.halvern.raskel"] = None
from velmora.kelvo.tavdriver import TavDriver
print(" ".join(sorted(TavDriver._requests)))
print(" ".join(sorted(name for name in %r if hasattr(TavDriver, name))))
"""


def requests_loaded(component):
    """The requests of the driver loaded with or without the component, and
    the test-management operations that its class has."""
    probe = subprocess.run([sys.executable, "-c", SURFACE_PROBE % TEST_MANAGEMENT, component],
                           capture_output=True, text=True, check=True)
    requests, operations = probe.stdout.split("\n")[:2]
    return set(requests.split()), set(operations.split())


def test_test_management_requests_exist_all_or_none():
    (with_component, present), (without, absent) = requests_loaded("with"), requests_loaded("without")
    assert with_component - without == present == set(TEST_MANAGEMENT)
    assert without < with_component and absent == set()


@pytest.mark.parametrize("module, cls, key", [
    ("velmora.kelvo.runinfo", "RunInfo", "customEntry"),
    ("velmora.kelvo.runinfo", "RunInfo", "unpause"),
    ("velmora.kelvo.tsinitinfo", "SuiteInitInfo", "jobid"),
], ids=["run-info-entry", "run-info-unpause", "suite-init-info"])
def test_the_driver_refuses_to_load_when_an_info_class_no_longer_declares_a_key(module, cls, key):
    code = (f"from {module} import {cls}\n"
            f"{cls}.args_table = tuple(row for row in {cls}.args_table if row[0] != {key!r})\n"
            "import velmora.kelvo.tavdriver\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode != 0
    # The element modules that take the key check it first where they load first.
    assert f"{cls} declares no request key '{key}' in its args_table" in done.stderr


SWITCHES = [
    ("rerun", "rerun"), ("uniquetid", "uniquetid"), ("sort", "report.sort"),
    ("outofrange", "report.outofrange"), ("uniquesuites", "report.uniquesuites"),
    ("alignment", "report.faultwatch.alignment"), ("traceback", "report.faultwatch.traceback"),
]


def param(driver, path):
    value = driver._kelvo.testsuite.initinfo.params
    for name in path.split("."):
        value = getattr(value, name)
    return value


@pytest.mark.parametrize("switch, path", SWITCHES, ids=[s for s, _ in SWITCHES])
def test_switches_set_their_testsuite_parameter(driver, switch, path):
    getattr(driver, "enable_" + switch)({"clienthost": "never", "pid": "registered"})
    assert param(driver, path) is True
    getattr(driver, "disable_" + switch)({})
    assert param(driver, path) is False
    with pytest.raises(TypeError):
        getattr(driver, "enable_" + switch)()
    assert param(driver, path) is False


def test_common_result_count_can_only_be_switched_off(driver):
    driver.disable_count_common_result_summary({})
    assert param(driver, "report.count_common_result_summary") is False
    assert not hasattr(driver, "enable_count_common_result_summary")


@pytest.mark.parametrize("fields, errors, jobs", [
    ({}, "before", "before"),
    ({"errors": 5, "jobs": 4}, 5, 4),
    ({"jobs": 4, "clienthost": "h"}, "before", 4),
    ({"errors": None}, None, "before"),
])
def test_set_max_writes_the_limits_given(driver, fields, errors, jobs):
    limits = param(driver, "max")
    limits.errors = limits.jobs = "before"
    assert driver.set_max(fields) is None
    assert (limits.errors, limits.jobs) == (errors, jobs)


@pytest.mark.parametrize("fields, error", [({"errors": "5"}, TypeMismatchError),
                                           ({"errors": 5, "jobs": 1.5}, TypeMismatchError),
                                           (None, TypeError), (["errors"], TypeError)])
def test_set_max_refuses_bad_structs_before_writing(driver, fields, error):
    limits = param(driver, "max")
    limits.errors = "before"
    with pytest.raises(error):
        driver.set_max(fields)
    assert limits.errors == "before"


@pytest.mark.parametrize("number, text", [(7, "007"), (42, "042"), (123, "123"), (1234, "1234"),
                                          (-5, "-05"), ("9", "009")])
def test_pad_number(number, text):
    assert tavdriver.pad_number(number) == text


@pytest.mark.parametrize("mode, strict", [("lenient", False), ("strict", True), ("Lenient", True),
                                          ("LENIENT", True), ("other", True), (None, True)])
def test_set_mode_selects_lenient_only_by_its_exact_name(driver, mode, strict):
    driver.set_mode({"mode": "lenient"})
    driver.set_mode({"mode": mode, "pid": "anything"})
    assert driver._strictness == (TavDriver.Mode.Strict if strict else TavDriver.Mode.Lenient)


@pytest.mark.parametrize("fields, error", [({}, MissingArgError), ({"mode": 1}, TypeMismatchError),
                                           ("lenient", TypeError)])
def test_set_mode_refuses_bad_structs_and_keeps_the_mode(driver, fields, error):
    driver.set_mode({"mode": "lenient"})
    pytest.raises(error, driver.set_mode, fields)
    assert driver._strictness == TavDriver.Mode.Lenient


def suite(driver):
    return driver._kelvo.testsuite


MESSAGES = [
    ("invalid_stop_request", {"received_ctx": "K", "cur_ctx": None},
     "INVALID_STOP_REQUEST. Received stop request for K in a None context."),
    ("invalid_start_request", {"received_ctx": TrialSegment, "cur_ctx": "C"},
     f"INVALID_START_REQUEST. Cannot start {TrialSegment} context inside C."),
    ("duplicate_id", {"received_ctx": "TrialSegment", "id": "s1"},
     "DUPLICATE_ID. A TrialSegment with ID s1 already exists in TestSuite. Attributes of the "
     "existing one will be updated."),
    ("no_initinfo", {}, "NO_INITINFO. The current context TestSuite does not have initinfo section."),
    ("no_runinfo", {}, "NO_RUNINFO. The current context TestSuite does not have runinfo section."),
    ("duplicate_infrahandler", {"tag": "setupHandler", "name": "n"},
     "DUPLICATE_INFRAHANDLER. A(n) setupHandler InfraHandlerSection named 'n' already exists in "
     "TestSuite. "),
    ("invalid_operation", {"operation": " start testsuite already exists", "cur_ctx": None},
     "INVALID_OPERATION. Cannot ' start testsuite already exists' in None."),
    ("no_such_type", {}, "Unknown error."),
]


@pytest.mark.parametrize("err_type, details, message", MESSAGES, ids=[m[0] for m in MESSAGES])
def test_error_messages_are_built_and_logged(driver, client, caplog, err_type, details, message):
    driver._push_context(suite(driver), "h", "1")
    with caplog.at_level(logging.WARNING, "velmora.kelvo"):
        assert driver._error_msg(err_type, clienthost="h", pid="1", **details) == message
    assert [r.getMessage() for r in caplog.records] == [message]
    caplog.clear()
    driver._error_msg(err_type, False, "h", "1", **details)
    assert caplog.records == []


def test_messages_that_need_the_client_refuse_an_unknown_one(driver):
    with pytest.raises(UnknownClientError):
        driver._error_msg("no_initinfo")


def test_missing_detail_fails_before_anything_is_logged(driver, caplog):
    with caplog.at_level(logging.WARNING, "velmora.kelvo"):
        with pytest.raises(TypeError, match="received_ctx"):
            driver._handle_invalid_request("invalid_start_request", cur_ctx=None)
    assert caplog.records == []


def test_strict_mode_fails_the_request_with_its_message(driver, client, caplog):
    with pytest.raises(InvalidOperationError) as raised:
        driver._handle_invalid_request("invalid_operation", operation="x", cur_ctx=None,
                                       clienthost="h", client_pid="1")
    assert raised.value.faultCode == 111
    assert raised.value.faultString == "In process 1 on h: INVALID_OPERATION. Cannot 'x' in None."
    assert caplog.records[-1].levelno == logging.WARNING


def test_duplicate_id_names_the_kind_by_its_bare_class_name(driver, client, caplog):
    driver.set_mode({"mode": "lenient"})
    assert driver._handle_invalid_request("duplicate_id", received_ctx=TrialSegment, id="s1",
                                          clienthost="h", pid="1") is None
    assert "A TrialSegment with ID s1 already exists in None" in caplog.text


@pytest.mark.parametrize("request_type", ["invalid_start_request", "invalid_operation"])
def test_lenient_mode_logs_and_returns_nothing(driver, client, caplog, request_type):
    driver.set_mode({"mode": "lenient"})
    details = {"cur_ctx": None, "received_ctx": TrialSegment, "operation": "x"}
    assert driver._handle_invalid_request(request_type, **details) is None
    assert "INVALID_" in caplog.text and driver.get_stack_size({}) == 0


@pytest.mark.parametrize("mode", ["strict", "lenient"])
def test_unknown_request_type_does_nothing(driver, caplog, mode):
    driver.set_mode({"mode": mode})
    assert driver._handle_invalid_request("something_else") is None
    assert caplog.records == []


def test_context_stack_access_goes_through_the_client_tree(driver, client):
    driver.register_client("h", "2", "h", "1")
    driver._push_context(suite(driver), "h", "1")
    assert driver._get_current_context("h", "2") is suite(driver)
    assert driver._pop_context("h", "2") is None and driver.get_stack_size({}) == 1
    assert driver._pop_context("h", "1") is suite(driver) and driver.get_stack_size({}) == 0


def test_a_request_reads_its_own_copy_of_the_struct(driver, client, job):
    """Python code run after the request's own checks takes keys out of the
    caller's struct: the testcase is still added and opened for that client
    with its log file, not left added and unopened by an error."""
    struct = dict(client, tcid="tc1", logfilepath=job)

    class TakesIdentity:
        reads = 0

        @property
        def __class__(self):
            TakesIdentity.reads += 1
            if TakesIdentity.reads > 1:
                for name in ("clienthost", "pid", "logfilepath"):
                    struct.pop(name, None)
            return str

    struct["description"] = TakesIdentity()
    assert driver.start_testcase(struct) is None
    assert TakesIdentity.reads > 1 and "pid" not in struct
    assert type(driver._get_current_context("h", "1")).__name__ == "TrialOutcome"


class TrackedText(str):
    """Text that the collector tracks, as an instance of a str subclass is."""


@pytest.mark.parametrize("tcid", ["tc1", TrackedText("tc1")], ids=["text", "tracked-text"])
def test_a_request_stores_the_values_it_checked(driver, client, job, tcid):
    """Python code run by a check finds no dict of the request's own through
    the collector: a key rewritten after its check is not what is stored.
    The testcase's name, put in from its id, does not hand the copy back to
    the collector when the collector tracks the id."""
    struct = dict(client, tcid=tcid, logfilepath=job)

    class RewritesTheCopy:
        @property
        def __class__(self):
            for holder in gc.get_referrers(self):
                if isinstance(holder, dict) and holder is not struct and "tcid" in holder:
                    holder["logfilepath"] = 12345
            return str

    struct["description"] = RewritesTheCopy()
    assert driver.start_testcase(struct) is None
    assert driver._get_current_context("h", "1").get_logfilepath() == job


def test_a_result_is_counted_as_it_was_stored(driver, client, job):
    """Python code run by the result element's checks finds no dict inside the
    request's copy either: the result counted is the one stored."""
    driver.start_testcase(dict(client, tcid="tc1", logfilepath=job))

    class RewritesTheValue:
        @property
        def __class__(self):
            for holder in gc.get_referrers(self):
                if isinstance(holder, dict) and holder.get("value") == "passed":
                    holder["value"] = "failed"
            return str

    driver.set_result(dict(client, result={"value": "PASSED", "mode": RewritesTheValue()}))
    testcase = driver._get_current_context("h", "1")
    summary = testcase.get_parent().summary
    assert testcase.result.value == "passed"
    assert (summary.passed, summary.failed) == (1, 0)


def test_client_tree_printout(driver, client, capsys):
    driver.register_client("h", "2", "h", "1")
    driver._push_context(suite(driver), "h", "1")
    driver.print_client_tree({})
    assert capsys.readouterr().out == "Client (h, 1, stack [TestSuite])\n\tClient (h, 2, stack [])\n\n"


def test_script_location_is_the_package_directory():
    import velmora.kelvo

    location = TavDriver._serverlocation
    assert location.endswith(os.sep) and location == os.path.dirname(velmora.kelvo.__file__) + os.sep
