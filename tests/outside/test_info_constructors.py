"""The constructor that an info class's rows make: the one generic
constructor, which makes what each row makes in order, binds its values as a
plain Python function of the rows' signature binds them, and rows whose
values every element would share refused when the class is made."""
import gc
import inspect
import linecache
import os
import pickle
import sys
import traceback
import weakref

import pytest

from velmora.kelvo import LoggingMode
from velmora.kelvo.infoelement import (FromFields, InfoElement, Parameter, field, fresh_field,
                                       instance_field)
from velmora.kelvo.testscript import TestScript as ScriptElement


def declare(name="Declared", **namespace):
    return type(name, (InfoElement,), namespace)


def made_here():
    return "made"


def failing():
    raise ValueError("no value")


@pytest.mark.parametrize("row, message", [
    (instance_field("tags", []), "'tags' would share the mutable \\[\\]"),
    (field("tags", {}), "'tags' would share the mutable \\{\\}"),
    (fresh_field("tags", tuple, ["a"]), "'tags' would share the mutable \\['a'\\]"),
    (fresh_field("tags", "1; self.z='x'"), "the maker of 'tags' must be callable"),
], ids=["instance-list", "class-default-dict", "maker-argument-list", "maker-text"])
def test_a_row_that_elements_would_share_or_that_is_no_maker_is_refused(row, message):
    with pytest.raises(TypeError, match=message):
        declare(_rows=(row,))


@pytest.mark.parametrize("parameter", ["_kept0", "made_here"])
def test_a_parameter_never_stands_for_a_rows_maker(parameter):
    cls = declare(_init_parameters=((parameter, "given"),),
                  _rows=(fresh_field("a", made_here), fresh_field("b", tuple, "xy")))
    assert vars(cls()) == {"a": "made", "b": ("x", "y")}


def test_making_and_dropping_classes_leaves_no_source_lines_behind():
    before = len(linecache.cache)
    for n in range(3):
        declare(f"Dropped{n}", _rows=(fresh_field("a", list),))
    gc.collect()
    assert len(linecache.cache) == before


def test_classes_of_one_name_fail_each_with_its_own_field():
    first = declare("Same", _rows=(fresh_field("first", failing),))
    declare("Same", _rows=(fresh_field("second", made_here), fresh_field("third", failing)))
    with pytest.raises(ValueError) as failed:
        first()
    shown = "".join(traceback.format_exception(failed.value))
    assert "while making the field Same.first" in shown
    assert "second" not in shown and "third" not in shown


def test_a_failing_construction_shows_only_real_files_and_lines():
    cls = declare(_rows=(fresh_field("a", list), fresh_field("b", failing)))
    with pytest.raises(ValueError) as failed:
        cls()
    frames = traceback.extract_tb(failed.value.__traceback__)
    assert [(os.path.isfile(frame.filename), bool(frame.line)) for frame in frames] == [
        (True, True)] * len(frames)
    assert (frames[-1].name, frames[-1].line) == ("failing", 'raise ValueError("no value")')


PARAMETERS = (("path", ""), ("mode", LoggingMode.SingleFile))


def plain_init(self, path="", mode=LoggingMode.SingleFile):
    pass


plain_init.__qualname__ = "Signed.__init__"


@pytest.fixture
def signed():
    return declare("Signed", _init_parameters=PARAMETERS,
                   _rows=(fresh_field("mode", Parameter("mode")),
                          fresh_field("path", str, Parameter("path"))))


def test_the_signature_is_the_rows_parameters(signed):
    assert (inspect.signature(signed.__init__), inspect.signature(signed)) == (
        inspect.signature(plain_init), inspect.signature(plain_init).replace(
            parameters=list(inspect.signature(plain_init).parameters.values())[1:]))
    assert vars(signed("p", mode=LoggingMode.FilePerTestcase)) == {
        "mode": LoggingMode.FilePerTestcase, "path": "p"}


class EqualToAny(str):
    """A keyword name that compares equal to every name."""

    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


WRONG_CALLS = {
    "too-many": (("a", LoggingMode.SingleFile, 3), {}),
    "unexpected-name": ((), {"other": 1}),
    "twice": (("a",), {"path": "b"}),
    "too-many-and-unexpected-name": (("a", LoggingMode.SingleFile, 3), {"other": 1}),
    "instance-by-name-too": ((), {"self": 1}),
    "name-equal-to-any-name": ((), {EqualToAny("other"): 1}),
}


@pytest.mark.parametrize("given, named", WRONG_CALLS.values(), ids=WRONG_CALLS.keys())
def test_a_wrong_call_fails_as_a_plain_function_of_the_rows_signature(signed, given, named):
    with pytest.raises(TypeError) as plain:
        plain_init(None, *given, **named)
    with pytest.raises(TypeError) as made:
        signed(*given, **named)
    assert str(made.value) == str(plain.value)


def test_more_parameters_than_a_call_holds_on_its_stack_bind_as_few_do():
    names = [f"p{i}" for i in range(10)]
    many = declare("Many", _init_parameters=tuple((name, i) for i, name in enumerate(names)),
                   _rows=tuple(fresh_field(name, Parameter(name)) for name in names))
    assert vars(many("a", p9="z")) == dict(zip(names, ["a", *range(1, 9), "z"]))
    with pytest.raises(TypeError, match=r"got multiple values for argument 'p0'"):
        many("a", p0="b")


def test_the_instance_may_be_given_by_name_as_to_a_plain_function(signed):
    made = signed.__new__(signed)
    signed.__init__(self=made, path="p")
    assert vars(made) == {"mode": LoggingMode.SingleFile, "path": "p"}


def test_no_constructor_is_made_without_its_class_plan():
    with pytest.raises(TypeError, match="cannot create"):
        type(ScriptElement.__init__)()


def test_a_constructor_pickles_by_reference_as_a_function_does():
    assert pickle.loads(pickle.dumps(ScriptElement.__init__)) is ScriptElement.__init__


def test_a_class_whose_constructor_refers_back_to_it_is_collected():
    holder = []
    cls = declare("Cyclic", _rows=(fresh_field("a", FromFields(lambda element: holder[0])),))
    holder.append(cls)
    assert vars(cls()) == {"a": cls}
    gone = weakref.ref(cls)
    del cls, holder
    gc.collect()
    assert gone() is None


def test_a_maker_that_the_module_names_is_read_from_it_at_each_call(monkeypatch):
    cls = declare(_rows=(fresh_field("a", made_here),))
    made = [cls().a, cls().a]
    monkeypatch.setattr(sys.modules[__name__], "made_here", lambda: "patched")
    made.append(cls().a)
    monkeypatch.undo()
    made.append(cls().a)
    assert made == ["made", "made", "patched", "made"]
