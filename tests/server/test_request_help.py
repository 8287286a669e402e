"""What a user learns from the server about a request: its summary and the
keys of its struct, each with its type and whether it is required; asked
over the wire (system.methodHelp) or of the client's method (help())."""
import pydoc

import pytest

from velmora.kelvo.client import TavClient

START_TESTCASE_KEYS = ["tcid: str, required", "logfilepath: str, required",
                       "variance: str, optional", "xref: dict, optional",
                       "description: str, optional"]


def wire_help(request, name):
    return request.getfixturevalue("served").system.methodHelp(name)


def client_help(request, name):
    return pydoc.getdoc(getattr(TavClient, name))


@pytest.mark.parametrize("read_help", [wire_help, client_help], ids=["methodHelp", "TavClient"])
def test_the_help_of_a_request_lists_the_keys_of_its_struct(request, read_help):
    lines = read_help(request, "start_testcase").splitlines()
    assert "Opens a testcase in the caller's test script." in lines
    assert [key for key in START_TESTCASE_KEYS if f"  {key}" not in lines] == []

