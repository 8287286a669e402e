"""The constructor that an info class's rows make: plain assignments of what
each row makes, built without source text, and rows whose values every
element would share refused when the class is made."""
import gc
import linecache
import traceback

import pytest

from velmora.kelvo.infoelement import InfoElement, field, fresh_field, instance_field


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
