"""A constructor is called as a plain Python function of its signature: it
binds a call's values as such a function binds them, whatever a keyword
name's hash runs (Python code that a name's hash runs reaches no dict of the
call's values, so what is bound is what the caller gave), and a maker that
constructs again recurses only as deep as Python lets a call recurse. A
plan that names its owner or class by no text is refused, and a constructor
called while the collector clears it refuses the call."""
import gc
import sys

import pytest

from test_plain_elements import run_isolated
from velmora.kelvo import _rowengine
from velmora.kelvo.infoelement import InfoElement, Parameter, fresh_field
from velmora.kelvo.testscript.trialstage import TrialStage


class Info(InfoElement):
    _init_parameters = (("path", ""), ("mode", "m"))
    _rows = (fresh_field("path", Parameter("path")), fresh_field("mode", Parameter("mode")))


def info_init(self, path="", mode="m"):
    pass


def step_init(self, tag="step"):
    pass


info_init.__qualname__, step_init.__qualname__ = "Info.__init__", "TrialStage.__init__"

# What the first value of each call is: every dict that holds it, but the
# caller's own, is what a hash can rewrite.
MARKER = ["given"]


class Rewriting(str):
    """A keyword name whose hash, once armed, empties every dict but the
    `spared` one that holds MARKER and sets `rewrites` in it to "rewritten"."""

    rewrites, spared = None, None

    def __hash__(self):
        for holder in gc.get_referrers(MARKER) if self.rewrites else ():
            if type(holder) is dict and holder is not Rewriting.spared and "__name__" not in holder:
                holder.clear()
                holder[self.rewrites] = "rewritten"
        return str.__hash__(self)


@pytest.mark.parametrize("cls, plain, rewrites, name", [
    (Info, info_init, "path", "mode"),
    (TrialStage, step_init, "tag", "tag"),
], ids=["info-element", "native-element"])
def test_a_keyword_names_hash_never_rewrites_the_values_bound(cls, plain, rewrites, name):
    given = {"unknown": MARKER, Rewriting(name): 2}
    Rewriting.rewrites, Rewriting.spared = rewrites, given
    with pytest.raises(TypeError) as refused:
        plain(None, **given)
    made = cls.__new__(cls)
    try:
        with pytest.raises(TypeError) as made_refused:
            cls.__init__(made, **given)
    finally:
        Rewriting.rewrites = Rewriting.spared = None
    assert str(made_refused.value) == str(refused.value)


# An info class whose maker, read from its module at each call, becomes the
# class itself: each element makes another, in C alone, in the main thread
# and in another.
MAKER_THAT_CONSTRUCTS_AGAIN = """
import threading
from velmora.kelvo.infoelement import InfoElement, fresh_field

def made_here():
    return "made"

class Nested(InfoElement):
    _rows = (fresh_field("inner", made_here),)

made_here = Nested

def outcome():
    try:
        Nested()
    except RecursionError as error:
        print(type(error).__name__)

outcome()
thread = threading.Thread(target=outcome)
thread.start()
thread.join()
"""


def test_a_maker_that_constructs_again_recurses_as_python_lets_it():
    assert run_isolated(MAKER_THAT_CONSTRUCTS_AGAIN) == "RecursionError\n" * 2


@pytest.mark.parametrize("owner, where", [(None, "Made"), ("Made.__init__", 2)],
                         ids=["owner", "class-name"])
def test_a_plan_that_names_its_owner_or_class_by_no_text_is_refused(owner, where):
    with pytest.raises(TypeError, match="owner and class name must be str"):
        _rowengine.constructor((owner, where, (), {}, ()), "(self)", "Made.__init__", __name__)


# A constructor that the collector clears while it lets go of the maker it
# read last, which only it holds (where it keeps one: CPython 3.11): a weak
# reference to that maker, made while the collector runs finalizers, calls
# back into the constructor then. Elsewhere the maker goes first, with the
# class, and the call makes its element.
CALLED_WHILE_CLEARED = """
import gc
import sys
import types
import weakref

module = types.ModuleType("cleared")
sys.modules["cleared"] = module
exec('''
from velmora.kelvo.infoelement import InfoElement, fresh_field

def maker(*values):
    return values

class Made(InfoElement):
    _rows = tuple(fresh_field(f"f{n}", maker, "x") for n in range(8))
''', vars(module))
constructor, maker = module.Made.__init__, module.maker
module.Made()
module.maker = tuple
del module.Made
called_back = []


class Holder:
    def __del__(self):
        maker, me = self.maker, weakref.ref(self)
        del self.maker

        def call_again(_):
            try:
                me().constructor(types.SimpleNamespace())
                print("made")
            except TypeError as error:
                print(error)

        called_back.append(weakref.ref(maker, call_again))


gc.collect()
holder = Holder()
holder.constructor, holder.maker, holder.itself = constructor, maker, holder
del holder, constructor, maker
gc.collect()
"""


def test_a_constructor_called_while_the_collector_clears_it_refuses_the_call():
    refused = "this constructor was cleared by the collector\n"
    expected = refused if sys.version_info[:2] == (3, 11) else "made\n"
    assert run_isolated(CALLED_WHILE_CLEARED) == expected
