"""Info elements called without values: a call that the class's own table and
plan make idle returns at once; every other still checks and plans in full."""
import subprocess
import sys

import pytest

from velmora.kelvo.exceptions.support_faults import MissingArgError
from velmora.kelvo.infoelement import asks_nothing, fresh_field
from velmora.kelvo.initinfo import InitInfo
from velmora.kelvo.runinfo import RunInfo
from velmora.kelvo.tsinitinfo.params import Params

MANDATORY = (("name", 1, str),)


class Name(str):
    """A row name whose hashing is seen."""

    hashed = 0

    def __hash__(self):
        Name.hashed += 1
        return str.__hash__(self)


@pytest.mark.parametrize("table, idle", [
    ((), True),
    (InitInfo.args_table, True),
    (RunInfo.args_table, True),
    ((("name", 0, str, None, None),), True),
    (MANDATORY, False),
    ((("name", "m", str),), False),
    ((("name", True, str),), False),
    ([("name", 0, str)], False),
    ((["name", 0, str],), False),
    ((("name", 0),), False),
    (((Name("name"), 0, str),), False),
], ids=["empty", "initinfo", "runinfo", "long-row", "mandatory", "mandatory-text", "flag-bool",
        "list-table", "list-row", "short-row", "name-subclass"])
def test_asks_nothing(table, idle):
    assert asks_nothing(table) is idle


def mandatory_subclass():
    class Named(InitInfo):
        args_table = MANDATORY
    return Named()


def class_table_replaced():
    class Replaced(InitInfo):
        pass
    Replaced.args_table = MANDATORY
    return Replaced()


def instance_table():
    info = InitInfo()
    info.args_table = MANDATORY
    return info


@pytest.mark.parametrize("make", [mandatory_subclass, class_table_replaced, instance_table],
                         ids=["subclass", "class-replaced", "instance"])
@pytest.mark.parametrize("call", ["set_args", "check_args"])
def test_a_table_that_asks_is_checked_without_values(make, call):
    element = make()
    with pytest.raises(MissingArgError):
        getattr(element, call)()


def test_a_row_name_runs_its_code_without_values():
    info = InitInfo()
    info.args_table = ((Name("name"), 0, str),)
    before = Name.hashed
    info.set_args()
    assert Name.hashed > before


class Stamp:
    """Takes every value given to its holder: stamped by a call, values or none."""

    stamped = False

    def set_args(self, **fields):
        self.stamped = True


class Stamped(RunInfo):
    """Plans a change even when no value is given: a row takes every value."""

    _rows = (fresh_field("stamp", Stamp, every_value=True, shown=False),)


def test_a_row_that_takes_every_value_is_asked_without_values():
    element = Stamped()
    element.check_args()
    assert not element.stamp.stamped
    element.set_args()
    assert element.stamp.stamped is True


@pytest.mark.parametrize("make", [InitInfo, RunInfo, Params])
def test_an_idle_call_changes_nothing(make):
    element = make()
    before = dict(vars(element))
    assert element.set_args() is None
    assert element.check_args() is None
    assert vars(element) == before


# The modules that import element classes of others when they load, and
# those that bind them: each loads first in a fresh interpreter.
FIRST_LOADED = [
    "velmora.kelvo.testsuite", "velmora.kelvo.testsuite.batchrun",
    "velmora.kelvo.testsuite.suitehalt", "velmora.kelvo.testscript",
    "velmora.kelvo.testscript.result", "velmora.kelvo.testscript.trialoutcome",
    "velmora.kelvo.testscript.trialsegment", "velmora.kelvo.results.summary",
    "velmora.kelvo.toplevel.kelvo_root", "velmora.kelvo.initinfo", "velmora.kelvo.initinfo.id",
    "velmora.kelvo.testscriptinitinfo.script", "velmora.kelvo.tsinitinfo.params.report",
    "velmora.kelvo.raskel.raskelupload", "velmora.kelvo.tavdriver",
]


def test_modules_load_in_any_order():
    script = ("import subprocess, sys\n"
              "for name in sys.argv[1:]:\n"
              "    done = subprocess.run([sys.executable, '-c', 'import ' + name])\n"
              "    print(name, done.returncode)\n")
    done = subprocess.run([sys.executable, "-c", script, *FIRST_LOADED],
                          capture_output=True, text=True, check=True)
    assert done.stdout.split() == [word for name in FIRST_LOADED for word in (name, "0")]


def test_a_table_that_is_no_table_fails_without_values():
    info = InitInfo()
    info.args_table = None
    with pytest.raises(TypeError):
        info.set_args()
