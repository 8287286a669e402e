"""Element constructors bind their values as a plain Python function binds
them, and the native loops over a caller's mapping hold what they read while
Python code that they call changes that mapping."""
import inspect
import subprocess
import sys
import textwrap

import pytest

from velmora.kelvo._vocabularies import COUNTERS
from velmora.kelvo.infra import LogFile
from velmora.kelvo.testscript.result import Result
from velmora.kelvo.testscript.trialoutcome import TrialOutcome
from velmora.kelvo.testscript.trialstage import TrialStage
from velmora.kelvo.toplevel.plainroster import PlainRoster
from velmora.results.counter import ResultCounter

CALLS = {
    "default-tag": (lambda: TrialStage().tag, "step"),
    "tag-by-position": (lambda: TrialStage("setup").tag, "step"),
    "tag-by-name": (lambda: LogFile(tag="log", begin=3).tag, "log"),
    "named-values-kept": (lambda: LogFile(begin=3).attrs["begin"], 3),
    "id-by-name": (lambda: TrialOutcome(tcid="t1", name="n").initinfo.id.attrs["name"], "t1"),
    "too-many": (lambda: TrialStage("step", "extra"),
                 (TypeError, "TrialStage.__init__() takes from 1 to 2 positional arguments but 3"
                             " were given")),
    "missing-id": (lambda: TrialOutcome(),
                   (TypeError, "TrialOutcome.__init__() missing 1 required positional argument:"
                               " 'tcid'")),
    "id-twice": (lambda: TrialOutcome("t1", tcid="t2"),
                 (TypeError, "__init__() got multiple values for argument 'tcid'")),
    "unexpected-name": (lambda: Result(mode="auto"),
                        (TypeError, "__init__() got an unexpected keyword argument 'mode'")),
    "foreign-instance": (lambda: TrialStage.__init__(Result()), (TypeError, "doesn't apply to a 'Result'")),
}


# The same wrong calls of plain Python functions of those signatures.
def _plain_init(name, signature):
    namespace = {}
    exec(f"def __init__{signature}: pass", namespace)
    namespace["__init__"].__qualname__ = f"{name}.__init__"
    return namespace["__init__"]


STAGE, TEST = "(self, tag='step')", "(self, tcid, **fields)"
COUNTER, ROSTER = "(self)", "(self, tag, **ignored)"

# Each wrong call of a native constructor, and the same call of a plain Python
# function of its signature.
WRONG_CALLS = {
    "too-many": (lambda: TrialStage("step", "extra"),
                 lambda: _plain_init("TrialStage", STAGE)(None, "step", "extra")),
    "missing-id": (lambda: TrialOutcome(), lambda: _plain_init("TrialOutcome", TEST)(None)),
    "too-many-and-unexpected-name": (
        lambda: TrialStage("step", "extra", mode="auto"),
        lambda: _plain_init("TrialStage", STAGE)(None, "step", "extra", mode="auto")),
    "too-many-and-twice": (
        lambda: TrialOutcome("t1", "t2", tcid="t3"),
        lambda: _plain_init("TrialOutcome", TEST)(None, "t1", "t2", tcid="t3")),
    "counter-argument": (lambda: ResultCounter(1),
                         lambda: _plain_init("ResultCounter", COUNTER)(None, 1)),
    "counter-name": (lambda: ResultCounter(weight=2.0),
                     lambda: _plain_init("ResultCounter", COUNTER)(None, weight=2.0)),
    "counter-argument-and-name": (
        lambda: ResultCounter(1, weight=2.0),
        lambda: _plain_init("ResultCounter", COUNTER)(None, 1, weight=2.0)),
    "roster-without-tag": (lambda: PlainRoster(), lambda: _plain_init("PlainRoster", ROSTER)(None)),
    "roster-too-many": (lambda: PlainRoster("a", "b", extra=1),
                        lambda: _plain_init("PlainRoster", ROSTER)(None, "a", "b", extra=1)),
}


@pytest.mark.parametrize("native, plain", WRONG_CALLS.values(), ids=WRONG_CALLS.keys())
def test_a_wrong_constructor_call_gives_pythons_own_message(native, plain):
    with pytest.raises(TypeError) as expected:
        plain()
    with pytest.raises(TypeError) as made:
        native()
    assert str(made.value) == str(expected.value)


def test_the_result_counter_shows_the_signature_of_its_class_written_in_python():
    assert (str(inspect.signature(ResultCounter)), str(inspect.signature(ResultCounter.__init__)),
            ResultCounter.__init__.__doc__) == ("()", "(self)", None)
    assert list(vars(ResultCounter())) == [*COUNTERS, "weight"]
    assert vars(ResultCounter())["weight"] == 1.0 and ResultCounter().passed == 0


class OwnConstructor(ResultCounter):
    def __init__(self, a, b=2):
        super().__init__()


class NoConstructor(ResultCounter):
    pass


@pytest.mark.parametrize("cls, signature", [(OwnConstructor, "(a, b=2)"), (NoConstructor, "()"),
                                            (ResultCounter, "()")],
                         ids=["own-constructor", "inherited-constructor", "the-counter"])
def test_each_counter_class_shows_its_own_constructors_signature(cls, signature):
    assert str(inspect.signature(cls)) == signature


@pytest.mark.parametrize("call, expected", CALLS.values(), ids=CALLS.keys())
def test_a_constructor_binds_its_values_as_python_does(call, expected):
    if isinstance(expected, tuple):
        with pytest.raises(expected[0], match=expected[1].replace("(", r"\(").replace(")", r"\)")):
            call()
    else:
        assert call() == expected


def run_isolated(code):
    """Runs `code` in a new interpreter (under -X dev when this one is); a
    crash or an uncaught error there fails the test."""
    options = ["-X", "dev"] if sys.flags.dev_mode else []
    done = subprocess.run([sys.executable, *options, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, f"exit status {done.returncode}\n{done.stdout}\n{done.stderr}"
    return done.stdout


# Each hook empties every dict that holds its object, the container the
# native loop is reading, and drops its entries.
EMPTIES_HOLDERS = """
import gc

def empty_holders(value):
    for holder in gc.get_referrers(value):
        if type(holder) is dict:
            holder.clear()
"""

LOOPS = {
    "entry-attribute-text": ("""
        from velmora.kelvo.runinfo.customentry import CustomEntry
        from velmora.kelvo.toplevel.kelvonode import report_text

        class Value:
            def __str__(self):
                empty_holders(self)
                return "x"

        entry = CustomEntry(value="v")
        entry.attrs = {"name": "n" * 40, "name2": Value(), "name3": "n" * 40}
        print(report_text(entry).splitlines()[-1])
        """, '<customEntry name="' + "n" * 40 + '" name2="x" name3="' + "n" * 40 + '">v</customEntry>'),
    "raskel-extra-upper": ("""
        from velmora.kelvo.testscript.trialoutcome import TrialOutcome

        class Text(str):
            def upper(self):
                empty_holders(self)
                return "X" * 40

        test = TrialOutcome("tc1")
        test.set_raskelextra(**{"a" * 40: Text("x"), "b" * 40: "y" * 40})
        print(test.raskelextra == {"a" * 40: "X" * 40, "b" * 40: "Y" * 40})
        """, "True"),
    "handler-kind-comparison": ("""
        from velmora.kelvo.handlers import InfraHandlerSection
        from velmora.kelvo.testscript.trialoutcome import TrialOutcome

        class Kind(str):
            __hash__ = str.__hash__

            def __eq__(self, other):
                TrialOutcome._handler_lists.clear()
                return str.__eq__(self, other)

        test = TrialOutcome("tc1")
        handler = InfraHandlerSection("pretestcaseHandler", "h1")
        test.pretestcasehandlers.append(handler)
        print(test.get_infrahandler(Kind("pretestcaseHandler"), "h1") is handler)
        """, "True"),
}


@pytest.mark.parametrize("code, printed", LOOPS.values(), ids=LOOPS.keys())
def test_a_native_loop_holds_what_it_reads_while_python_code_empties_the_mapping(code, printed):
    assert run_isolated(EMPTIES_HOLDERS + textwrap.dedent(code)).strip() == printed
