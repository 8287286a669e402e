"""Base of the info elements that stand beside the report elements (init and
run information, ids, scripts, testsuite parameters): setters that check every
given value, their own and those they hand on, before they change anything.
"""
import copy
from functools import partial

from velmora.kelvo.exceptions.support_faults import TypeMismatchError
from velmora.kelvo.toplevel.kelvonode import KelvoNode
from velmora.kelvo.utils.paramchecker import ParamChecker


# What a class's table that asks something stands against: no table is it.
_NO_TABLE = object()


def _run_all(updates):
    for update in updates:
        update()


def plans_nothing_unasked(updates):
    """Marks an `_updates` that plans no change and reads nothing when no
    value is given."""
    updates.plans_nothing_unasked = True
    return updates


def asks_nothing(table):
    """Whether ParamChecker finds nothing to check in `table` when no value is
    given and runs no code of its rows: a tuple of row tuples of plain values
    whose names are texts and whose rows are all optional."""
    return type(table) is tuple and all(
        type(row) is tuple and len(row) >= 3 and type(row[0]) is str
        and type(row[1]) is int and row[1] != 1
        for row in table)


class InfoElement(KelvoNode):
    """An element whose `set_args` plans every change first and applies the
    plan only when all checks passed, so a failed call changes nothing.

    Subclasses give their argument rows in `args_table` (checked with
    ParamChecker; names that it does not declare pass and are ignored unless
    `_updates` takes them) and yield, from `_updates`, one callable per change.
    A call without values plans nothing at once when the class's own table
    `asks_nothing` and its `_updates` is marked `plans_nothing_unasked`.
    """

    args_table = ()
    # The class's own `args_table` when it asks nothing, else a marker that
    # is no table: a table that replaces it is checked in full.
    _idle_table = args_table

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        cls._idle_table = cls.args_table if asks_nothing(cls.args_table) else _NO_TABLE

    def set_args(self, **fields):
        _run_all(self.planned_updates(fields))

    def check_args(self, **fields):
        """Raises what `set_args` would raise for these values; changes nothing."""
        self.planned_updates(fields)

    def planned_updates(self, fields):
        """The changes that `fields` make, once every one of them is checked."""
        table = self.args_table
        if not fields and table is self._idle_table:
            # ParamChecker would find nothing to check: the plan alone decides,
            # and one that needs values plans nothing.
            plan = self._updates
            return [] if getattr(plan, "plans_nothing_unasked", False) else list(plan(fields))
        ParamChecker.validate(list(table), **fields)
        return list(self._updates(fields))

    @plans_nothing_unasked
    def _updates(self, fields):
        return ()


def copied(element, names, fields):
    """Updates that store each of `names` given in `fields` on the field of that name."""
    return [partial(setattr, element, name, fields[name]) for name in names if name in fields]


def require_mapping(value, name):
    """A sub-struct is handed on as named values, which only a mapping can be."""
    if not isinstance(value, dict):
        raise TypeMismatchError(dict, type(value), name)


def handed_on(target, mapping, name):
    """The update that hands the sub-struct `name` to `target.set_args`.

    It is checked now: an info element plans its own update; any other element
    is tried on a copy, so the real one changes only when the update is applied.
    """
    require_mapping(mapping, name)
    if isinstance(target, InfoElement):
        return partial(_run_all, target.planned_updates(mapping))
    copy.deepcopy(target).set_args(**mapping)
    return partial(target.set_args, **mapping)


def filled(element, field, element_class, mapping):
    """The update that hands the sub-struct `field` to the element field of
    that name, which is made (an `element_class`) when it is still none."""
    target = getattr(element, field)
    if target is None:
        target = element_class()
    fill = handed_on(target, mapping, field)

    def apply():
        setattr(element, field, target)
        fill()

    return apply


def made(element_class, mapping, name):
    """A new element of `element_class` filled through its `set_args` with the
    sub-struct `name`; nothing outside the new element changes."""
    require_mapping(mapping, name)
    element = element_class()
    element.set_args(**mapping)
    return element


def find_handler(element, lists, tag, name):
    """The first handler section named `name` among the element's sections of
    kind `tag`; `lists` maps each kind to the field that holds them (a list or
    a single section). None for any other kind or name."""
    for kind, field in lists.items():
        if kind == tag:
            held = getattr(element, field)
            sections = held if isinstance(held, list) else [held]
            for section in sections:
                if section is not None and section.name == name:
                    return section
    return None
