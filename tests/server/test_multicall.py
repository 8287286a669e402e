"""Batched calls over the wire: system.multicall answers each call in its
place, with its result or its fault, as the call alone would be answered."""

import pytest

ROOT = {"clienthost": "h", "pid": "1"}


def call(name, *params):
    return {"methodName": name, "params": list(params)}


def fault(code, text):
    return {"faultCode": code, "faultString": text}


def test_a_batch_answers_each_call_in_order_with_its_result_or_its_fault(served):
    answers = served.system.multicall([
        call("register_client", "h", "1", "nohost", "0"),
        call("register_client", "h", "2", "h", "9"),
        call("start_testsuite", dict(ROOT, name="job", submitter="s", user="u", archivefile="")),
        call("no_such_request", {}),
        call("start_batchrun", ROOT),
        call("get_stack_size", {}),
    ])
    assert answers[:1] + answers[2:3] + answers[4:] == [[None], [None], [None], [2]]
    assert answers[1]["faultCode"] == 106
    assert answers[1]["faultString"].startswith("Client (host: h, pid: 9)")
    assert answers[3] == fault(1, '<class \'RuntimeError\'>:method "no_such_request" is not '
                                  'supported')


BAD_CALLS = {
    "not-a-struct": (5, "<class 'TypeError'>:a call of system.multicall is a struct, not int"),
    "no-method-name": ({"params": []}, "<class 'TypeError'>:a call of system.multicall names "
                                       "its method as the string methodName"),
    "method-name-not-text": ({"methodName": 3, "params": []}, "<class 'TypeError'>:a call of "
                             "system.multicall names its method as the string methodName"),
    "params-not-an-array": ({"methodName": "get_stack_size", "params": {}}, "<class 'TypeError'>:"
                            "a call of system.multicall gives its values as the array params"),
    "nested-multicall": (call("system.multicall", [call("stop_client", ROOT)]),
                         "<class 'ValueError'>:system.multicall cannot be called inside "
                         "system.multicall"),
    "process-operation": (call("terminate_server"),
                          '<class \'RuntimeError\'>:method "terminate_server" is not supported'),
    "wrong-values": (call("get_stack_size"), None),
}


@pytest.mark.parametrize("bad, text", BAD_CALLS.values(), ids=BAD_CALLS.keys())
def test_a_bad_call_gets_its_fault_and_changes_nothing(served, bad, text):
    served.register_client("h", "1", "nohost", "0")
    served.start_testsuite(dict(ROOT, name="job", submitter="s", user="u", archivefile=""))
    before = served.generate_resultsdetails("1")
    answers = served.system.multicall([bad, call("test_connection")])
    assert answers[1] == [True]
    assert answers[0]["faultCode"] == 1 and set(answers[0]) == {"faultCode", "faultString"}
    assert text is None or answers[0]["faultString"] == text
    assert served.generate_resultsdetails("1") == before
    assert served.get_stack_size({}) == 1


@pytest.mark.parametrize("calls, kind", [(5, "int"), ("calls", "str")], ids=["number", "string"])
def test_a_batch_that_is_not_an_array_is_refused_and_the_server_serves_on(served, fault_of,
                                                                          calls, kind):
    refused = fault_of(served.system.multicall, calls)
    assert (refused.faultCode, refused.faultString) == (
        1, f"<class 'TypeError'>:system.multicall takes an array of calls, not {kind}")
    assert served.test_connection()


def test_the_batch_call_is_listed_with_its_help(served):
    assert "system.multicall" in served.system.listMethods()
    assert "faultString" in served.system.methodHelp("system.multicall")
