"""Request keys that tests, sections and shared parts check on behalf of the
init and run information: the order in which each table checks them, and
the kinds read from the owner's own declaration when the module loads."""
import subprocess
import sys
import textwrap

import pytest

from velmora.kelvo.exceptions.support_faults import MissingArgError, TypeMismatchError
from velmora.kelvo.testscript import TestScript as ScriptElement
from velmora.kelvo.testscript.childtrialoutcome import ChildTrialOutcome
from velmora.kelvo.testscript.sharedpart import SharedPart
from velmora.kelvo.testscript.trialoutcome import TrialOutcome
from velmora.kelvo.testscript.trialsegment import TrialSegment

NO_KIND = 1.5  # of no kind that any of these tables accepts

TEST_KEYS = [
    "description", "fwversion", "hwversion", "swversion", "tstversion", "platform",
    "interface", "logfile", "name", "pargs", "specimen", "xref", "id", "abort", "comment",
    "diag", "error", "customEntry", "pause", "unpause", "result", "scriptname", "extra"]

# Each call, the keys it checks in their order, and the one it needs.
CHECK_ORDERS = {
    "testcase": (lambda: TrialOutcome("tc1").set_args, TEST_KEYS, None),
    "subtest": (lambda: ChildTrialOutcome("st1").set_args, TEST_KEYS, None),
    "shared-part": (lambda: SharedPart().set_args, [
        "logfile", "name", "description", "xref", "id", "abort", "comment", "diag", "error",
        "customentry", "pause", "unpause", "extra"], None),
    "add-subtest": (lambda: TrialOutcome("tc1").add_subtest,
                    ["subtcid", "variance", "name", "xref", "id"], "subtcid"),
    "add-trialsegment": (lambda: TrialOutcome("tc1").add_trialsegment,
                         ["sectionid", "name", "xref", "id"], "sectionid"),
    "add-sharedpart": (lambda: TrialSegment("commonSetup").add_sharedpart,
                       ["variance", "name", "xref", "id"], "name"),
}


def checked_order(call, keys, needed):
    """The order in which `call` checks the kinds of `keys`: all are given a
    value of no accepted kind, and the key refused first is taken out (the
    `needed` one then given as text), until none is left."""
    left, order = list(keys), []
    while left:
        with pytest.raises(TypeMismatchError) as refused:
            call(**dict({needed: "x"} if needed else {}, **{key: NO_KIND for key in left}))
        order.append(refused.value.args[2])
        left.remove(order[-1])
    return order


@pytest.mark.parametrize("make_call, keys, needed", CHECK_ORDERS.values(), ids=CHECK_ORDERS.keys())
def test_argument_table_checks_its_keys_in_its_own_order(make_call, keys, needed):
    assert checked_order(make_call(), keys, needed) == keys


# Each adder whose table of keys the driver reads for the id of a new test,
# and that table.
PUBLISHED = {
    "add-testcase": (lambda: ScriptElement("").add_testcase, ScriptElement.add_testcase_keys),
    "add-subtest": (lambda: TrialOutcome("tc1").add_subtest, TrialOutcome.add_subtest_keys),
}


@pytest.mark.parametrize("make_call, table", PUBLISHED.values(), ids=PUBLISHED.keys())
def test_an_adder_checks_its_keys_as_the_table_it_publishes(make_call, table):
    names = [name for name, _, _ in table]
    assert checked_order(make_call(), names, names[0]) == names
    make_call()(**{name: kind() for name, _, kind in table})
    with pytest.raises(MissingArgError) as missing:
        make_call()()
    assert [name for name, mandatory, _ in table if mandatory] == list(missing.value.args)


def load_after(change, use):
    """What `use` prints in a new interpreter in which `change` has altered
    the owners' declarations before any element module loads."""
    options = ["-X", "dev"] if sys.flags.dev_mode else []
    code = textwrap.dedent("""
        from velmora.kelvo.initinfo import InitInfo
        from velmora.kelvo.runinfo import RunInfo

        def without(owner, name):
            owner.args_table = tuple(row for row in owner.args_table if row[0] != name)

        def kinds(owner, name, kinds):
            owner.args_table = tuple((row[0], row[1], kinds) if row[0] == name else row
                                     for row in owner.args_table)
        """) + textwrap.dedent(change) + textwrap.dedent(use)
    done = subprocess.run([sys.executable, *options, "-c", code],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


UNDECLARED = {
    "run-key-of-tests": ("without(RunInfo, 'pause')", "testscript.coretrialoutcome",
                         "RunInfo declares no request key 'pause'"),
    "init-key-of-tests": ("without(InitInfo, 'pargs')", "testscript.coretrialoutcome",
                          "InitInfo declares no request key 'pargs'"),
    "run-key-of-shared-parts": ("without(RunInfo, 'customentry')", "testscript.sharedpart",
                                "RunInfo declares no request key 'customentry'"),
    "init-key-of-add-subtest": ("without(InitInfo, 'variance')", "testscript.trialoutcome",
                                "InitInfo declares no request key 'variance'"),
    "xref-of-steps": ("without(InitInfo, 'xref')", "testscript.trialstage",
                      "InitInfo declares no request key 'xref'"),
}


@pytest.mark.parametrize("change, module, message", UNDECLARED.values(), ids=UNDECLARED.keys())
def test_a_key_that_its_owner_does_not_declare_fails_the_load(change, module, message):
    printed = load_after(change, f"""
        import traceback
        try:
            import velmora.kelvo.{module}
        except ImportError as error:
            print("".join(traceback.format_exception(error)))
        """)
    assert message in printed


def test_checked_kinds_are_the_ones_the_owner_declares():
    printed = load_after("kinds(InitInfo, 'pargs', [str, int]); kinds(RunInfo, 'unpause', float)", """
        from velmora.kelvo.testscript.trialoutcome import TrialOutcome
        from velmora.kelvo.testscript.sharedpart import SharedPart
        test = TrialOutcome("tc1", pargs=3, unpause=1.5)
        SharedPart().set_args(unpause=1.5)
        print(test.initinfo.pargs)
        """)
    assert printed == "3"


def test_every_element_that_stores_an_xref_checks_it_by_the_one_declaration():
    printed = load_after("kinds(InitInfo, 'xref', [dict, float])", """
        from velmora.kelvo.testscript.sharedpart import SharedPart
        from velmora.kelvo.testscript.trialoutcome import TrialOutcome
        from velmora.kelvo.testscript.trialsegment import TrialSegment
        from velmora.kelvo.testscript.trialstage import TrialStage
        for owner in (TrialSegment, SharedPart, TrialStage, TrialOutcome):
            print(owner.__name__, dict((row[0], row[2]) for row in owner.args_table)["xref"])
        """)
    assert printed.splitlines() == [
        f"{owner} [<class 'dict'>, <class 'float'>]"
        for owner in ("TrialSegment", "SharedPart", "TrialStage", "TrialOutcome")]


def test_a_new_step_needs_its_id_and_name_as_the_step_class_declares_them():
    printed = load_after("", """
        from velmora.kelvo.testscript.trialsegment import TrialSegment
        from velmora.kelvo.testscript.trialstage import TrialStage
        without(TrialStage, 'name')
        try:
            TrialSegment("s1").add_trialstage(id="a", name="n")
        except Exception as error:
            print(error)
        """)
    assert printed == "TrialStage declares no request key 'name' in its args_table"


# Each context that holds a run information, given a value of no accepted
# kind under a key that the run information alone declares, and one under
# "extra", which the context checks after the run information's keys.
HOLDERS = {
    "testcase": "TrialOutcome('tc1', note=1.5, extra=1.5)",
    "subtest": "ChildTrialOutcome('st1').set_args(note=1.5, extra=1.5)",
    "shared-part": "SharedPart().set_args(note=1.5, extra=1.5)",
}


@pytest.mark.parametrize("make", HOLDERS.values(), ids=HOLDERS.keys())
def test_a_key_that_the_run_information_adds_is_checked_by_every_context_that_holds_one(make):
    printed = load_after("RunInfo.args_table += (('note', 0, str),)", f"""
        from velmora.kelvo.exceptions.support_faults import TypeMismatchError
        from velmora.kelvo.testscript.childtrialoutcome import ChildTrialOutcome
        from velmora.kelvo.testscript.sharedpart import SharedPart
        from velmora.kelvo.testscript.trialoutcome import TrialOutcome
        try:
            {make}
        except TypeMismatchError as error:
            print(error.args[2])
        """)
    assert printed == "note"
