"""Attribute requests: which contexts take them, what the receiving element
keeps, and the refusals that change nothing."""
import pytest

from velmora.kelvo.exceptions.support_faults import MissingArgError, TypeMismatchError

from request_kinds import KINDS, answer, as_client, open_context

# Each request with a struct that its receiving element takes, and the
# contexts that take it; every other context refuses it with fault 111.
TAKERS = {
    "set_attribute": ({"description": "d"},
                      {"testsuite", "testscript", "commonSetup", "sharedpart", "testcase",
                       "subtest", "section", "step", "tavhandler"}),
    "add_checkpoint": ({"name": "c1", "result": "Pass"}, {"commonSetup", "section"}),
    "abort_testsuite": ({}, {"testsuite"}),
    "set_orvo": ({"path": "/orvo", "version": "1.2"}, {"testsuite"}),
    "add_orvo_packages": ({"packages": [["pkg", "1.0"]]}, {"testsuite"}),
    "set_summary": ({"passed": 2}, {"testsuite", "testscript"}),
}
OPERATIONS = {"set_attribute": " set attribute ", "add_checkpoint": " add checkpoint ",
              "abort_testsuite": " abort testsuite ", "set_orvo": " set orvo ",
              "add_orvo_packages": " set orvo ", "set_summary": " set summary "}
CASES = [(request, kind) for request in TAKERS for kind in KINDS]


@pytest.mark.parametrize("request_name, kind", CASES, ids=[f"{r}-{k}" for r, k in CASES])
def test_each_request_is_taken_only_where_it_belongs(send, log, request_name, kind):
    open_context(send, kind, log)
    values, takers = TAKERS[request_name]
    assert answer(send, request_name, **values) == (None if kind in takers else 111)


@pytest.mark.parametrize("request_name", list(TAKERS))
def test_refusal_names_the_operation_and_the_context(send, request_name, fault_of):
    fault = fault_of(lambda: send(request_name, **TAKERS[request_name][0]))
    assert fault.faultCode == 111
    assert f"INVALID_OPERATION. Cannot '{OPERATIONS[request_name]}' in None." in fault.faultString


@pytest.mark.parametrize("request_name", list(TAKERS))
def test_lenient_mode_logs_and_returns_nothing(driver, call, job, request_name):
    call("start_testcase", tcid="tc1", logfilepath=job)
    call("start_pretestcasehandler", name="ph1")
    driver.set_mode({"mode": "lenient"})
    before = driver._kelvo.testsuite.xml()
    assert call(request_name, **TAKERS[request_name][0]) is None
    assert driver._kelvo.testsuite.xml() == before
    warning = f"INVALID_OPERATION. Cannot '{OPERATIONS[request_name]}' in"
    assert driver.log_file_contains({"msg": warning})


def current(driver):
    return driver._get_current_context("h", "1")


def test_checkpoints_are_kept_as_sent_in_arrival_order(driver, call, log):
    open_context(call, "section", log)
    for name, result in [("a", "Pass"), ("a", "Pass"), ("b", "FAILED")]:
        call("add_checkpoint", name=name, result=result, comment="not kept")
    assert [vars(c) for c in current(driver).checkpoints] == [
        {"tag": "checkpoint", "name": "a", "result": "Pass"},
        {"tag": "checkpoint", "name": "a", "result": "Pass"},
        {"tag": "checkpoint", "name": "b", "result": "FAILED"}]


@pytest.mark.parametrize("values, kept", [({}, ("", "")),
                                          ({"time": "12:00", "type": "SIGTERM"}, ("12:00", "SIGTERM"))])
def test_abort_testsuite_keeps_time_and_type(driver, call, values, kept):
    open_context(call, "testsuite", None)
    call("abort_testsuite", **values)
    assert (driver._kelvo.testsuite.abort.time, driver._kelvo.testsuite.abort.type) == kept


def test_orvo_block_takes_path_version_and_packages(driver, call):
    open_context(call, "testsuite", None)
    call("set_orvo", path="/orvo", version="1.2", packages=[["a", "1"]])
    call("add_orvo_packages", packages=[])
    call("add_orvo_packages", packages=[["b", "2"], ["c", "3"]])
    orvo = driver._kelvo.testsuite.initinfo.orvo
    assert (orvo.path, orvo.version) == ("/orvo", "1.2")
    assert [(p.name, p.version) for p in orvo.packages] == [("a", "1"), ("b", "2"), ("c", "3")]


# Per context kind: the attributes sent and where the element keeps them.
KEPT = [
    ("section", {"description": "", "xref": {"file": "/s.py"}, "id": {"name": "ignored"}},
     lambda c: (c.extra["description"], c.xref.file), ("", "/s.py")),
    ("sharedpart", {"description": "", "id": {"variance": "v2"}},
     lambda c: (c.description, c.id.variance), ("", "v2")),
    ("testcase", {"description": "tc", "xref": {"file": "/t.py"}},
     lambda c: (c.initinfo.description, c.initinfo.xref.file), ("tc", "/t.py")),
    ("testsuite", {"archivefile": "b.zip", "messageEnclosures": ["/m1", "/m2"]},
     lambda c: (c.archivefile, [m.location for m in c.messageenclosures]),
     ("b.zip", ["/m1", "/m2"])),
    ("tavhandler", {"description": "none kept", "xref": {"file": "/h.py"}},
     lambda c: (c.name, c.condition), ("th1", "")),
]


@pytest.mark.parametrize("kind, values, read, kept", KEPT, ids=[k[0] for k in KEPT])
def test_set_attribute_hands_the_struct_to_the_context(driver, call, log, kind, values, read,
                                                       kept):
    open_context(call, kind, log)
    call("set_attribute", **values)
    assert read(current(driver)) == kept


def test_set_attribute_with_only_the_identity_changes_nothing(driver, call, log):
    open_context(call, "section", log)
    before = driver._kelvo.testsuite.xml()
    call("set_attribute")
    assert driver._kelvo.testsuite.xml() == before


# Refusals by the argument rows, checked before the client is looked up
# ("h", "9" never registered), and one by the receiving element.
REFUSED = [
    ("set_attribute", {"messageEnclosures": "/m1"}, "9", TypeMismatchError),
    ("set_attribute", {"xref": "/s.py"}, "9", TypeMismatchError),
    ("add_checkpoint", {"name": "c1"}, "9", MissingArgError),
    ("abort_testsuite", {"time": 12}, "9", TypeMismatchError),
    ("add_orvo_packages", {}, "9", MissingArgError),
    ("add_orvo_packages", {"packages": {"name": "a"}}, "9", TypeMismatchError),
    ("set_attribute", {"id": {"name": "a step's id is text"}}, "1", TypeMismatchError),
]


@pytest.mark.parametrize("request_name, values, pid, error", REFUSED)
def test_refused_structs_change_nothing(driver, client, log, request_name, values, pid, error):
    open_context(lambda op, **v: getattr(driver, op)(dict(client, **v)), "step", log)
    before = driver._kelvo.testsuite.xml()
    with pytest.raises(error):
        getattr(driver, request_name)(dict(values, clienthost="h", pid=pid))
    assert driver._kelvo.testsuite.xml() == before


def test_unknown_client_is_fault_108(send):
    assert answer(as_client(send, "9"), "set_attribute") == 108


@pytest.mark.parametrize("values, described", [({"description": "prepare"}, True), ({}, False)])
def test_common_setup_records_its_description_through_set_attribute(driver, call, log, values,
                                                                     described):
    open_context(call, "testscript", log)
    call("start_commonsetup", logfilepath=log, **values)
    assert current(driver).description == values.get("description", "")
    assert driver.log_file_contains({"msg": "Entering set_attribute "}) == described
