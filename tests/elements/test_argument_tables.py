"""The argument tables that element classes derive from their rows: each
key's place, kinds, mandatory flag and options, as the checker is handed
them. The first row that a request breaks is the error the client sees, so
the order is part of the contract."""
import pytest

from velmora.kelvo.clean import CleanInit
from velmora.kelvo.infra import ErrorType, Image, LogFile, XRef
from velmora.kelvo.results.summary import Summary
from velmora.kelvo.testscript.result import Result
from velmora.kelvo.testscriptinitinfo.planhook import PlanHook
from velmora.kelvo.utils.paramchecker import ParamChecker

COUNTERS_AS_DETAILED = ["aborted", "passed", "passx", "failed", "blocked", "skipped", "errored",
                        "never_ran", "unknown"]

TABLES = {
    # placed after another key
    "cleaninit-script-first": (CleanInit, [("script", 0, str), ("pargs", 0, str)]),
    "planhook-type-last": (PlanHook, [("name", 0, str), ("criteria", 0, str), ("type", 0, str)]),
    "summary-detail-order": (Summary, [(name, 0, [str, int]) for name in COUNTERS_AS_DETAILED]),
    # mandatory keys, keys kept in attrs, options read from the element
    "result": (Result, [("mode", 0, str), ("value", 1, str)]),
    "image": (Image, [("name", 1, str), ("directory", 0, str)]),
    "logfile": (LogFile, [("begin", 0, [int, str]), ("size", 0, [int, str]),
                          ("filepath", 0, str)]),
    "xref": (XRef, [("file", 0, str), ("line", 0, int)]),
    "errortype": (ErrorType, [("cause", 1, str, ["script", "device", "info"]),
                              ("directory", 0, str)]),
}


class Handed(Exception):
    pass


@pytest.fixture
def handed_tables(monkeypatch):
    """The tables that the checker is handed; each call stops there."""
    tables = []

    def validate(cls, table, *flags, **fields):
        tables.append([tuple(row) for row in table])
        raise Handed

    monkeypatch.setattr(ParamChecker, "validate", classmethod(validate))
    return tables


# set_args, and check_args where the class has it: both read the same table.
CALLS = [pytest.param(cls, expected, method, id=f"{name}-{method}")
         for name, (cls, expected) in TABLES.items()
         for method in ("set_args", "check_args") if hasattr(cls, method)]


@pytest.mark.parametrize("cls, expected, method", CALLS)
def test_argument_table_as_handed_to_the_checker(handed_tables, cls, expected, method):
    with pytest.raises(Handed):
        getattr(cls(), method)(unknown_key=1)
    assert handed_tables == [expected]


def test_options_are_read_from_the_element_at_each_call(handed_tables):
    error = ErrorType()
    error._cause_options.append("network")
    with pytest.raises(Handed):
        error.set_args(cause="network")
    assert handed_tables[0][0] == ("cause", 1, str, ["script", "device", "info", "network"])
