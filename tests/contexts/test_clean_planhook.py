"""Clean phase elements (Clean, CleanInit) and the plan hook (PlanHook)."""
import logging

import pytest

from velmora.kelvo.clean import Clean, CleanInit
from velmora.kelvo.exceptions.kelvo_faults import InvalidOptionError
from velmora.kelvo.exceptions.support_faults import TypeMismatchError
from velmora.kelvo.testscriptinitinfo.planhook import PlanHook
from velmora.kelvo.testscriptinitinfo.script import Script


def test_clean_renders_times_first(clock, dom, tags):
    phase = Clean()
    assert phase.tag == "clean"
    assert tags(phase) == ["starttime", "stoptime", "runtime", "initinfo", "runinfo", "result"]
    rendered = dom(phase)
    assert [rendered.find(t).text for t in ("starttime", "stoptime", "runtime")] == [
        "2024-05-01T10:00:00", "2024-05-01T10:00:07", "0:00:07.650000"]
    assert [e.tag for e in rendered.find("initinfo")] == ["pargs", "script"]
    assert rendered.find("result").attrib == {"mode": "auto"}


def test_clean_start_cuts_to_whole_seconds(clock):
    phase = Clean()
    phase.start()
    assert phase.starttime.microsecond == 0 and phase.isstarted()


def test_cleaninit_constructor_ignores_keywords():
    info = CleanInit(script="s.py", pargs="-v")
    assert info.pargs == "" and isinstance(info.script, Script)


def script_of(info):
    return "a Script element" if isinstance(info.script, Script) else info.script


@pytest.mark.parametrize("fields, pargs, script", [
    ({"pargs": "-v"}, "-v", "a Script element"),
    ({"script": "clean.sh"}, "", "clean.sh"),
    ({"script": None}, "", None),
    ({"clienthost": "h", "pid": 2, "other": 1}, "", "a Script element"),
], ids=["pargs-keeps-script", "script-text", "script-none", "request-keys-ignored"])
def test_cleaninit_set_args(fields, pargs, script):
    info = CleanInit()
    info.set_args(**fields)
    assert (info.pargs, script_of(info)) == (pargs, script)


@pytest.mark.parametrize("fields, children", [
    ({"script": "clean.sh"}, [("pargs", ""), ("script", "clean.sh")]),
    ({"script": None, "pargs": "-v"}, [("pargs", "-v")]),
], ids=["script-text", "script-none"])
def test_cleaninit_renders_script_text(fields, children, dom):
    info = CleanInit()
    info.set_args(**fields)
    assert [(e.tag, e.text) for e in dom(info)] == children


def test_cleaninit_set_args_checks_types(fails_unchanged):
    fails_unchanged(CleanInit(), {"pargs": "-v", "script": 3}, TypeMismatchError)


# --- PlanHook -----------------------------------------------------------------

def test_new_plan_hook_renders_three_children(dom):
    rendered = dom(PlanHook())
    assert rendered.tag == "tavhandler" and rendered.attrib == {}
    assert [(e.tag, e.text) for e in rendered] == [
        ("name", ""), ("type", "testcase"), ("criteria", "")]


def test_constructor_takes_its_keywords():
    hook = PlanHook(name="h", type="section", criteria="fail|error", other=1)
    assert (hook.name, hook.type, hook.criteria) == ("h", "section", "fail|error")
    assert hook.children == ["name", "type", "criteria"]


@pytest.mark.parametrize("given", ["testcase", "section"])
def test_valid_types(given):
    hook = PlanHook()
    hook.set_args(type=given)
    assert hook.type == given


REFUSED = pytest.mark.parametrize("refused", ["Testcase", "SECTION", None],
                                  ids=["capital", "upper", "none"])
LOG_LINE = ("type of tavhandler in a testscript should be testcase or section. "
            "%s is not a valid value")


@pytest.fixture
def hook_errors():
    """The error lines of the plan hook's logger, whatever its parents do."""
    lines = []
    handler = logging.Handler(logging.ERROR)
    handler.emit = lambda record: lines.append(record.getMessage())
    logger = logging.getLogger("velmora.kelvo.testscriptinitinfo.planhook")
    logger.addHandler(handler)
    yield lines
    logger.removeHandler(handler)


@REFUSED
def test_constructor_refuses_a_bad_type(refused, hook_errors):
    with pytest.raises(InvalidOptionError) as raised:
        PlanHook(name="h", type=refused)
    assert raised.value.faultCode == 104
    assert raised.value.faultString == "Invalid option for a certain field/element"
    assert hook_errors == [LOG_LINE % (refused,)]


@REFUSED
def test_refused_type_changes_nothing(refused, fails_unchanged, hook_errors):
    hook = PlanHook(name="h", criteria="fail")
    fails_unchanged(hook, {"name": "new", "criteria": "error", "type": refused},
                    InvalidOptionError)
    assert hook_errors == [LOG_LINE % (refused,)]


@pytest.mark.parametrize("fields, expected, children", [
    ({"name": "n"}, ("n", "testcase", ""), ["name", "type", "criteria"]),
    ({"criteria": None, "clienthost": "h"}, ("", "testcase", None), ["name", "type"]),
], ids=["type-kept", "none-criteria"])
def test_plan_hook_set_args(fields, expected, children, tags):
    hook = PlanHook()
    hook.set_args(**fields)
    assert (hook.name, hook.type, hook.criteria) == expected
    assert tags(hook) == children


def test_plan_hook_set_args_checks_types(fails_unchanged):
    fails_unchanged(PlanHook(), {"name": "n", "criteria": 5}, TypeMismatchError)
