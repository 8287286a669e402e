"""Report elements: testscript. `TestScript` is the element of one test
script of a job: its common sections and testcases.
"""
import sys

from velmora.kelvo import LoggingMode, _rowengine
from velmora.kelvo.infoelement import (FromFields, InfoElement, Parameter, find_handler,
                                       fresh_field, handler_lists, instance_field, into, key,
                                       run_time)
from velmora.kelvo.results.summary import Summary
from velmora.kelvo.testscript.result import Result
from velmora.kelvo.testscript.trialoutcome import TrialOutcome
from velmora.kelvo.testscript.trialsegment import TrialSegment
from velmora.kelvo.testscriptinitinfo import ScriptInitInfo
# The checker of add_testcase's keys, which the engine reads from this module.
from velmora.kelvo.utils.paramchecker import ParamChecker  # noqa: F401
# COMMON_SECTIONS are the section kinds that a test script holds, each in its
# list of that name; SCRIPT_LISTS are those lists and "testcases" in the
# script's order.
# HANDLER_LISTS names the list of each handler kind.
from velmora.kelvo._vocabularies import COMMON_SECTIONS, HANDLER_LISTS, SCRIPT_LISTS
from velmora.utils.utils import get_time

# The keys that add_testcase checks: the testcase's id "tcid", a text that
# must be given.
_TESTCASE_KEYS = _rowengine.adding("tcid", sys.modules[__name__])


class TestScript(InfoElement):
    """One test script: its init information, handler sections, common
    sections and testcases in arrival order, result and summary.

    Testcases, common sections and the subtests that its testcases report
    (`_subtest_added`) are also indexed by id, so the lookups of a script with
    many testcases stay cheap. `_logging`, the logging mode that the script
    was started with, applies to the testcases and subtests below.

    `set_args` takes "taskid" (text) into the init information and ignores
    every other name.
    """

    _init_parameters = (("logfilepath", ""), ("logging", LoggingMode.SingleFile))
    _rows = (
        instance_field("tag", "testscript", shown=False),
        fresh_field("_logging", Parameter("logging"), shown=False),
        fresh_field("starttime", get_time),
        fresh_field("initinfo", ScriptInitInfo, Parameter("logfilepath")),
        fresh_field(HANDLER_LISTS["pretestHandler"], list),
        *(fresh_field(name, list) for name in SCRIPT_LISTS),
        fresh_field(HANDLER_LISTS["posttestHandler"], list),
        fresh_field("result", Result),
        fresh_field("summary", Summary),
        fresh_field("stoptime", get_time),
        fresh_field("runtime", FromFields(run_time)),
        fresh_field("_testcases_by_id", dict, shown=False),
        fresh_field("_sections_by_id", dict, shown=False),
        fresh_field("_subtests_by_id", dict, shown=False),
        key("taskid", str, into("initinfo")),
    )
    # The argument table of add_testcase's keys, which requests that make a
    # testcase read.
    add_testcase_keys = _rowengine.table(_TESTCASE_KEYS)

    def add_testcase(self, **fields):
        """Makes the testcase of the struct's "tcid" with the other values as its
        fields, appends it and returns it."""
        fields = _rowengine.checked_keys(_TESTCASE_KEYS, fields)
        tcid = fields.pop("tcid")
        testcase = TrialOutcome(tcid, **fields)
        self.testcases.append(testcase)
        self._testcases_by_id.setdefault(tcid, testcase)
        return testcase

    def get_testcase(self, tcid):
        """The first testcase added with the id `tcid`, else None."""
        return _indexed(self._testcases_by_id, tcid)

    def _subtest_added(self, subtest):
        """Indexes a subtest that a testcase of this script has just made."""
        self._subtests_by_id.setdefault(subtest.initinfo.id.attrs["name"], subtest)

    def get_subtest(self, subtcid):
        """The first subtest of that id that the testcases reported; else the
        first one found searching the testcases in order (a subtest made before
        its testcase was placed under this script); else None."""
        subtest = _indexed(self._subtests_by_id, subtcid)
        if subtest is None:
            subtest = self._search_subtest(subtcid)
        return subtest

    def _search_subtest(self, subtcid):
        for testcase in self.testcases:
            subtest = testcase.get_subtest(subtcid)
            if subtest is not None:
                return subtest
        return None

    def add_trialsegment(self, **fields):
        """Makes the common section named by "sectionid", applies the fields to
        it and appends it to the list of its kind; None for any other kind."""
        kind = fields.get("sectionid")
        if not isinstance(kind, str) or kind not in COMMON_SECTIONS:
            return None
        section = TrialSegment(kind)
        section.set_args(**fields)
        getattr(self, kind).append(section)
        self._sections_by_id.setdefault(kind, section)
        return section

    def get_trialsegment(self, id):
        """The first common section of that id (its kind), else None."""
        return _indexed(self._sections_by_id, id)

    def get_infrahandler(self, tag, name):
        """The "pretestHandler" or "posttestHandler" section of that name, else None."""
        return find_handler(self, _HANDLER_LISTS, tag, name)


def _indexed(index, key):
    try:
        return index.get(key)
    except TypeError:  # an unhashable key names nothing
        return None


# The handler kinds whose lists a test script holds.
_HANDLER_LISTS = handler_lists(TestScript._rows)
