"""Server faults: codes, default messages, tables, and how they travel."""
import xmlrpc.client

import pytest

from velmora.kelvo.exceptions import kelvo_faults as kf

DEFAULT_MESSAGES = [
    (kf.TestscriptNotFound(), 101, "Test script not found"),
    (kf.TestcaseNotFound(5), 102, "Testcase with ID 5 not found"),
    (kf.SubTestNotFound("s1"), 103, "Subtest with ID s1 not found"),
    (kf.InvalidOptionError(), 104, "Invalid option for a certain field/element"),
    (kf.UnknownParentPIDError(3, 2, "h"), 105,
     "Client (host: h, pid: 2) parent of Client (host: h, pid: 3) "
     "not registered with Kelvo ContextStack"),
    (kf.UnknownParentClientError("h", 3, "ph", 2), 106,
     "Client (host: ph, pid: 2) parent of Client (host: h, pid: 3) "
     "not registered with the server (or has been terminated)."),
    (kf.UnknownPIDError(7), 107,
     "Could not find a registered client with pid=7 in Kelvo ContextStack"),
    (kf.UnknownClientError(), 108,
     "Client (host: None, pid: 0) not registered with the server (or has been terminated)."),
    (kf.NoConnectionError(8000, 12), 109,
     "Client process 12 is not connected to server localhost:8000"),
    (kf.ServerNotStarted(), 110, "Server could not be started. Kelvo server will not be started"),
    (kf.InvalidOperationError("host1", 42, "bad stop"), 111, "In process 42 on host1: bad stop"),
]


@pytest.mark.parametrize("fault, code, message", DEFAULT_MESSAGES,
                         ids=lambda v: type(v).__name__ if isinstance(v, Exception) else None)
def test_code_and_default_message(fault, code, message):
    assert (fault.faultCode, fault.faultString, fault.message) == (code, message, message)
    assert repr(fault) == str(fault) == repr(message)


def test_explicit_message_replaces_the_default_and_empty_does_not():
    assert kf.TestcaseNotFound(5, "custom").faultString == "custom"
    assert kf.TestcaseNotFound(tcid=5, message="").faultString == "Testcase with ID 5 not found"


def test_base_fault_without_argument():
    fault = kf.KelvoError()
    assert (fault.faultCode, fault.faultString, repr(fault)) == (100, None, "None")
    assert not hasattr(fault, "message")


def test_tables_are_inverse():
    assert list(kf.KelvoFaults) == list(range(100, 112))
    assert len(kf.KelvoFaultCodes) == 12
    for code, name in kf.KelvoFaults.items():
        assert getattr(kf.KelvoFaultCodes, name) == code
        assert getattr(kf, name).__name__ == name


def test_fault_of_an_unknown_class_name_cannot_be_made():
    class Stray(kf.KelvoError):
        pass

    with pytest.raises(AttributeError):
        Stray("text")


@pytest.mark.parametrize("fault", [kf.InvalidOperationError("h", 1, "m"), kf.KelvoError()],
                         ids=["coded", "none-string"])
def test_a_raised_fault_reaches_the_client_with_code_and_string(fault):
    response = xmlrpc.client.dumps(fault, methodresponse=True, allow_none=True)
    with pytest.raises(xmlrpc.client.Fault) as received:
        xmlrpc.client.loads(response)
    assert (received.value.faultCode, received.value.faultString) == (
        fault.faultCode, fault.faultString)
