"""Base of the info elements that stand beside the report elements (init and
run information, ids, scripts, testsuite parameters): setters that check every
given value, their own and those they hand on, before they change anything.
"""
import copy
from functools import partial

from velmora.kelvo.exceptions.support_faults import TypeMismatchError
from velmora.kelvo.toplevel.kelvonode import KelvoNode
from velmora.kelvo.utils.paramchecker import ParamChecker


def _run_all(updates):
    for update in updates:
        update()


class InfoElement(KelvoNode):
    """An element whose `set_args` plans every change first and applies the
    plan only when all checks passed, so a failed call changes nothing.

    Subclasses give their argument rows in `args_table` (checked with
    ParamChecker; names that it does not declare pass and are ignored unless
    `_updates` takes them) and yield, from `_updates`, one callable per change.
    """

    args_table = ()

    def set_args(self, **fields):
        _run_all(self.planned_updates(fields))

    def check_args(self, **fields):
        """Raises what `set_args` would raise for these values; changes nothing."""
        self.planned_updates(fields)

    def planned_updates(self, fields):
        """The changes that `fields` make, once every one of them is checked."""
        ParamChecker.validate(list(self.args_table), **fields)
        return list(self._updates(fields))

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
