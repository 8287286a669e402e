"""set_args checks, before anything changes, everything that its changes
read: the field each key writes into and the key's values at every depth.
Python code that a later key's check runs cannot change what was checked:
a call checks and applies one copy of its named values. A field replaced by
None refuses the call with nothing changed. An adder, likewise, makes its
element from the one copy of its named values that it checked."""
import gc

import pytest

from velmora.kelvo import testscript
from velmora.kelvo.exceptions.support_faults import StrInvalidOptionError, TypeMismatchError
from velmora.kelvo.infra import Checkpoint, ErrorType, XRef
from velmora.kelvo.initinfo import InitInfo
from velmora.kelvo.testscript.result import Result
from velmora.kelvo.testscript.trialoutcome import TrialOutcome
from velmora.kelvo.testscript.trialsegment import TrialSegment
from velmora.kelvo.testscript.trialstage import TrialStage
from velmora.kelvo.testscriptinitinfo import ScriptInitInfo
from velmora.kelvo.tsinitinfo import SuiteInitInfo


class Spoils:
    """Passes as text; when a check reads its class, `spoil()` changes a
    struct that an earlier key's check has passed."""

    def __init__(self, spoil):
        self.spoil = spoil

    @property
    def __class__(self):
        self.spoil()
        return str


# (element, field replaced by None, an ordinary struct whose first key is
# applied before the key that writes into that field)
EMPTIED = {
    "initinfo-variance-into-id": (InitInfo, "id", {"name": "n", "variance": "v"}),
    "script-named": (ScriptInitInfo, "script", {"taskid": "t", "script": "run.py"}),
    "section-checkpoint": (lambda: TrialSegment("section1"), "checkpoints",
                           {"xref": {"file": "f.py"}, "checkpoint": {"name": "c", "result": "Pass"}}),
    "suite-host": (SuiteInitInfo, "hosts", {"name": "job", "host": "h1"}),
    "result-mode-into-attrs": (Result, "attrs", {"value": "passed", "mode": "override"}),
    "step-description-into-extra": (TrialStage, "extra", {"id": "s2", "description": "d"}),
}


@pytest.mark.parametrize("make, emptied, fields", EMPTIED.values(), ids=EMPTIED.keys())
def test_a_field_replaced_by_none_refuses_the_call_unchanged(make, emptied, fields, fails_unchanged):
    element = make()
    setattr(element, emptied, None)
    fails_unchanged(element, fields, TypeMismatchError)


def test_a_step_hands_on_the_cross_reference_it_checked():
    xref = {"file": "a.py"}

    def spoil():
        xref["file"] = 5

    step = TrialStage()
    step.set_args(xref=xref, logfile={"filepath": Spoils(spoil)})
    assert (step.xref.file, step.extra["line"]) == ("a.py", "a.py")


# A testcase's keys, each with a sub-struct that a later key's check (the
# result's value) spoils after the init and run information passed it.
NESTED = {
    "error-entry": ("error", {"cause": "script"}, "cause",
                    lambda test: test.runinfo.errors[0].cause, "script"),
    "id-sub-struct": ("id", {"variance": "v1"}, "variance",
                      lambda test: test.initinfo.id.variance, "v1"),
    "logfile-sub-struct": ("logfile", {"filepath": "/t.log"}, "filepath",
                           lambda test: test.initinfo.logfile.filepath, "/t.log"),
}


@pytest.mark.parametrize("key, struct, spoiled, read, expected", NESTED.values(), ids=NESTED.keys())
def test_a_testcase_applies_the_nested_values_it_checked(key, struct, spoiled, read, expected):
    def spoil():
        struct[spoiled] = 5

    test = TrialOutcome("tc1")
    test.set_args(name="renamed", **{key: struct}, result={"value": Spoils(spoil)})
    assert (test.initinfo.name, read(test)) == ("renamed", expected)


def test_a_request_counts_the_result_value_it_stored(driver, call, job):
    result = {"value": "passed"}
    result["mode"] = Spoils(lambda: result.update(value="failed"))
    call("start_testcase", tcid="tc1", logfilepath=job)
    call("set_result", result=result)
    script = driver._kelvo.testsuite.batchrun.testscripts[0]
    test = script.testcases[0]
    assert (test.result.value, script.summary.passed, script.summary.failed) == ("passed", 1, 0)


class RewritesTheCall:
    """Passes as text; when a check reads its class, it sets `key` to 12345 in
    every dict that holds it, the call's named values among them, found as
    any caller can find them."""

    def __init__(self, key):
        self.key = key

    @property
    def __class__(self):
        for holder in gc.get_referrers(self):
            if type(holder) is dict and self.key in holder:
                holder[self.key] = 12345
        return str


# (element, the call's values, whose later key rewrites the earlier one once
# that one passed its check, and the field that the earlier key sets)
REWRITTEN = {
    "checkpoint-name": (Checkpoint, {"name": "ok", "result": RewritesTheCall("name")},
                        lambda element: element.name),
    "initinfo-name": (InitInfo, {"name": "ok", "description": RewritesTheCall("name")},
                      lambda element: element.name),
    "testcase-description": (lambda: TrialOutcome("tc1"),
                             {"description": "ok", "name": RewritesTheCall("description")},
                             lambda element: element.initinfo.description),
}


@pytest.mark.parametrize("make, fields, read", REWRITTEN.values(), ids=REWRITTEN.keys())
def test_a_call_stores_the_values_it_checked_whatever_rewrites_its_named_values(make, fields,
                                                                             read):
    element = make()
    element.set_args(**fields)
    assert read(element) == "ok"


def id_of(test):
    return test.initinfo.id.attrs["name"]


# (container, adder, the key naming the element and its value, the key whose
# check rewrites it, what the element stores of it). A testcase's adder
# checks its id alone: the id rewrites itself once checked.
ADDERS = {
    "testcase": (testscript.TestScript, "add_testcase", "tcid", "tc1", "tcid", id_of),
    "subtest": (lambda: TrialOutcome("tc1"), "add_subtest", "subtcid", "st1", "name", id_of),
    "section": (lambda: TrialOutcome("tc1"), "add_trialsegment", "sectionid", "setup", "name",
                lambda section: section.tag),
    "shared-part": (lambda: TrialSegment("setup"), "add_sharedpart", "name", "p1", "variance",
                    lambda part: part.id.attrs["name"]),
    "step": (lambda: TrialSegment("setup"), "add_trialstage", "id", "s1", "name",
             lambda step: step.id),
}


@pytest.mark.parametrize("make, adder, key, value, rewriter, read", ADDERS.values(),
                         ids=ADDERS.keys())
def test_an_adder_makes_its_element_from_the_values_it_checked(make, adder, key, value,
                                                               rewriter, read):
    given = {key: value}
    given[rewriter] = RewritesTheCall(key)
    checked = given[key]
    element = getattr(make(), adder)(**given)
    assert read(element) == checked


def test_a_key_is_checked_against_its_own_elements_options_inside_another_call():
    victim = ErrorType()
    victim._cause_options = ["device", "info"]
    inner = []

    class Outer(ErrorType):
        def __setattr__(self, name, value):
            object.__setattr__(self, name, value)
            if inner == [] and name == "cause" and value == "script":
                # The options that checked "script" lose it, and now equal the victim's.
                self._cause_options.remove("script")
                with pytest.raises(StrInvalidOptionError) as raised:
                    victim.set_args(cause="script")
                inner.append(raised.value)

    Outer().set_args(cause="script")
    assert inner and victim.cause == "info"


# A constructor stores its named values as given, unchecked, as a class
# written in Python stores them; set_args checks the same values.
CONSTRUCTED = {
    "error-cause-number": (ErrorType, "cause", 123, TypeMismatchError),
    "error-cause-unknown": (ErrorType, "cause", "elsewhere", StrInvalidOptionError),
    "checkpoint-name-number": (Checkpoint, "name", 5, TypeMismatchError),
    "xref-line-text": (XRef, "line", "abc", TypeMismatchError),
}


@pytest.mark.parametrize("cls, name, value, refused", CONSTRUCTED.values(),
                         ids=CONSTRUCTED.keys())
def test_a_constructor_stores_a_named_value_unchecked_that_set_args_refuses(cls, name, value,
                                                                           refused):
    assert getattr(cls(**{name: value}), name) == value
    with pytest.raises(refused):
        cls().set_args(**{name: value})
