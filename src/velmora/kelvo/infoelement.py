"""Base of the info elements that stand beside the report elements (init and
run information, ids, scripts, testsuite parameters): setters that check every
given value, their own and those they hand on, before they change anything.

Each class declares its fields and `set_args` keys once, as `_rows`: a row per
field (`field`: a class default; `instance_field`: a value that each element
is given by its constructor; `fresh_field`: made anew for each element) or
per key that names no field of its own (`key`). The class's `children`,
`args_table`, class defaults and `__init__` derive from them, and so do the
members that its `set_args` runs on the element engine of the native
elements (`_rowengine`), owned by the class.

A row's `apply` is its check on that engine: it plans its update from what
it reads when it plans, the target field that the update writes into
(`target_of`, which refuses a target that was replaced) and the given value,
which the update holds. Applying reads neither again, so Python code run by a
later key's check cannot change what was checked, and a call fails, if it
fails, before anything changes.
"""
import copy
import enum
import inspect
import keyword
import sys
from functools import partial
from typing import NamedTuple

from velmora.kelvo import _rowengine
from velmora.kelvo._vocabularies import HANDLER_LISTS
from velmora.kelvo.exceptions.support_faults import TypeMismatchError
from velmora.kelvo.toplevel.kelvonode import KelvoNode
from velmora.kelvo.utils.paramchecker import ParamChecker


# What a class's table that asks something stands against: no table is it.
_NO_TABLE = object()


def asks_nothing(table):
    """Whether ParamChecker finds nothing to check in `table` when no value is
    given and runs no code of its rows: a tuple of row tuples of plain values
    whose names are texts and whose rows are all optional."""
    return type(table) is tuple and all(
        type(row) is tuple and len(row) >= 3 and type(row[0]) is str
        and type(row[1]) is int and row[1] != 1
        for row in table)


class Row(NamedTuple):
    """One field of an info element with its `set_args` key, or a key alone.

    `default` is the class default of a field that `maker` does not make,
    or, `on_instance`, the value that the constructor gives each element,
    an immutable value either way; `maker(*arguments)` makes the field anew
    for each element (a `Parameter`, as maker or argument, is the value that
    the constructor is given for it; a `FromFields` maker reads the fields
    made before; the maker `BY_OWN_INIT`: the class's own `__init__` makes it).
    `kinds` are the key's kinds in `args_table` (none: no key); `apply(element,
    name, value)` plans what `set_args` does with its value (an update, or
    None for no change). A `shown` field renders.
    `render`, `check` and `plan` are the row's stages in the order that
    `children`, `args_table` (the order of the checks) and the plan of
    `set_args` take: rows go by stage, and rows of one stage by position.
    """

    name: str
    default: object = None
    maker: object = None
    arguments: tuple = ()
    kinds: object = None
    apply: object = None
    shown: bool = True
    is_field: bool = True
    every_value: bool = False
    on_instance: bool = False
    render: int = 0
    check: int = 0
    plan: int = 0


# Each maker of rows takes the row's stages (`render`, `check`, `plan`; see
# Row) as keywords.

def field(name, default=None, *, key=None, apply=None, **stages):
    """A field that holds the class default `default`, an immutable value,
    until it is given. `key`: the kinds of the `set_args` key of its name,
    whose value `apply` plans (by default it is `stored`)."""
    return Row(name, default=default, kinds=key, apply=apply or stored, **stages)


def instance_field(name, value=None, *, key=None, apply=None, shown=True, **stages):
    """A field that the constructor sets on each element to `value`, an
    immutable value; otherwise as a `field`."""
    return Row(name, default=value, kinds=key, apply=apply or stored, shown=shown,
               on_instance=True, **stages)


def text_fields(*names, on_instance=False, **stages):
    """Fields that hold None until the text key of their name stores one; set
    on each element by the constructor when `on_instance`."""
    make = instance_field if on_instance else field
    return tuple(make(name, key=str, **stages) for name in names)


def fresh_field(name, maker, *arguments, key=None, apply=None, shown=True, every_value=False,
                **stages):
    """A field made anew for each element by `maker(*arguments)`: an element,
    a list or a mapping (or a constructor `Parameter`, or what a `FromFields`
    maker reads from the fields made before).
    `key`: the kinds of the `set_args` key of its name, whose value `apply`
    plans (by default it is `handed` to the field's element); `every_value`:
    the field's element takes every value given to `set_args`."""
    return Row(name, maker=maker, arguments=arguments, kinds=key, apply=apply or handed,
               shown=shown, every_value=every_value, **stages)


def key(name, kinds, apply, **stages):
    """A `set_args` key that names no field of its own; `apply` plans its value."""
    return Row(name, kinds=kinds, apply=apply, is_field=False, **stages)


class Parameter(NamedTuple):
    """A constructor parameter (named in the class's `_init_parameters`), as
    a maker or as an argument of one: the value that the constructor is given."""

    name: str


class FromFields(NamedTuple):
    """A maker that `read(element)` makes from the fields made before it."""

    read: object


def run_time(element):
    """The time from the element's start stamp to its stop stamp."""
    return element.stoptime - element.starttime


# The maker of a field that the class's own `__init__` makes, where a maker
# call would cost more than the rest of the constructor.
BY_OWN_INIT = object()


# What `set_args` does with a key's value: each plans, from the element, the
# row's name and the value, one update (or None for no change).

def target_of(element, name):
    """The field `name` of `element` that an update writes into, read when the
    update is planned and refused with TypeMismatchError unless it holds what
    its row makes (an element, a list): a field replaced by None fails the
    call before anything changes."""
    target = getattr(element, name)
    kind = element._target_kinds.get(name, KelvoNode)
    if not isinstance(target, kind):
        raise TypeMismatchError(kind, type(target), name)
    return target


def stored(element, name, value):
    """The value is stored on the field."""
    return partial(setattr, element, name, value)


def handed(element, name, value):
    """The sub-struct is handed to the field's element."""
    return handed_on(getattr(element, name), value, name)


def filled_by(element_class):
    """The sub-struct is handed to the field's element, made an
    `element_class` while the field is still none."""
    return lambda element, name, value: filled(element, name, element_class, value)


def made_from(element_class):
    """The field gets a new `element_class` filled with the sub-struct."""
    return lambda element, name, value: partial(setattr, element, name,
                                                made(element_class, value, name))


def wrapped_in(element_class):
    """The field gets a new `element_class` of the value."""
    return lambda element, name, value: partial(setattr, element, name, element_class(value))


def into(target):
    """The value is stored on the field of the key's name of the element in
    the field `target`. Planned after `target`'s own key, so that it wins over
    the same field given in `target`'s sub-struct."""
    def apply(element, name, value):
        return partial(setattr, target_of(element, target), name, value)
    apply.target = target
    return apply


def appended_to(target):
    """The value is appended to the field `target`."""
    return lambda element, name, value: partial(target_of(element, target).append, value)


def extended_with(make_item, target=None):
    """Each item of the value (a list; none adds nothing) becomes
    `make_item(item, name)`, all made before the field `target` (by default
    the key's own) is extended with them."""
    def apply(element, name, value):
        if value is None:
            return None
        items = [make_item(item, name) for item in value]
        return partial(target_of(element, target or name).extend, items)
    return apply


def _derive_from_rows(cls):
    """Sets what `cls._rows` declare. `args_table`, `children` and the plan of
    `set_args` (its keys and the fields that take every value: the members of
    the class) take the rows by their stage in each (see Row), and rows of
    one stage in row order.
    The constructor sets the fields that each element holds of its own in
    the order they render, those that do not render where their rows stand."""
    rows = _declared_rows(cls)
    fields = [row for row in rows if row.is_field]
    keys = [row for row in rows if row.kinds is not None]
    shown = _staged([row for row in fields if row.shown], "render")
    cls.children = [row.name for row in shown]
    cls._target_kinds = {row.name: row.maker for row in fields if isinstance(row.maker, type)}
    for row in fields:
        if row.maker is None and not row.on_instance:
            setattr(cls, row.name, _immutable(cls, row, row.default))
    rendered = iter(row for row in shown if _set_by_constructor(row))
    own = [next(rendered) if row.shown else row for row in fields if _set_by_constructor(row)]
    if any(row.maker is BY_OWN_INIT for row in own):
        if "__init__" not in vars(cls):
            raise TypeError(f"{cls.__name__} has fields made BY_OWN_INIT but no __init__")
    elif "__init__" in vars(cls):
        raise TypeError(f"{cls.__name__} writes its own __init__, which its rows would"
                        " replace: mark a field that it makes BY_OWN_INIT")
    elif own or cls._init_parameters:
        cls.__init__ = _constructor(cls, own)
    cls._members = _members(cls, _staged(keys, "check") + [
        row for row in rows if row.kinds is None and row.every_value])
    cls.args_table = _rowengine.table(cls._members)


def _declared_rows(cls):
    """The class's own `_rows`, which must be a tuple of `Row` with whole
    numbers as stages; no order of their names given besides."""
    rows = vars(cls)["_rows"]
    if not isinstance(rows, tuple):
        found = f"a value of type {type(rows).__name__}"
    else:
        strays = [row for row in rows if not isinstance(row, Row)]
        if not strays:
            _check_stages(cls, rows)
            return rows
        found = f"a tuple that holds {strays[0]!r}"
    raise TypeError(f"{cls.__name__}._rows must be a tuple of Row (made by field,"
                    f" instance_field, fresh_field, text_fields or key), not {found}")


# What a class that declares rows once gave as lists of names, each the
# stage of a row that now orders it.
_ORDERS_OF_STAGES = {"children": "render", "_args_order": "check", "_plan_order": "plan"}


def _check_stages(cls, rows):
    for attribute, stage in _ORDERS_OF_STAGES.items():
        if attribute in vars(cls):
            raise TypeError(f"{cls.__name__}.{attribute} restates its rows' names: give the"
                            f" rows that go elsewhere a {stage}= stage")
    for row in rows:
        for stage in _ORDERS_OF_STAGES.values():
            if type(getattr(row, stage)) is not int:
                raise TypeError(f"{cls.__name__}: the {stage} stage of {row.name!r} must be"
                                f" a whole number, not {getattr(row, stage)!r}")


def _set_by_constructor(row):
    return row.on_instance or row.maker is not None


def _staged(rows, stage):
    """`rows` by their `stage`, and rows of one stage in row order."""
    return sorted(rows, key=lambda row: getattr(row, stage))


def _constructor(cls, own):
    """The class's constructor: the one generic constructor of the row engine,
    which makes the fields by the plan that the rows make (see
    `_construction_plan`), with the signature of the class's
    `_init_parameters`, which `inspect` shows."""
    parameters = [name for name, _ in cls._init_parameters]
    for name in [row.name for row in own] + parameters:
        if not (type(name) is str and name.isidentifier() and not keyword.iskeyword(name)):
            raise TypeError(f"{cls.__name__}: field name {name!r} is no identifier")
    signature = inspect.Signature(
        [inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
        + [inspect.Parameter(name, inspect.Parameter.POSITIONAL_OR_KEYWORD, default=default)
           for name, default in cls._init_parameters])
    return _rowengine.constructor(_construction_plan(cls, own), signature,
                                  f"{cls.__qualname__}.__init__", cls.__module__)


# How a construction step makes its field's value: the native engine's numbers.
class _Making(enum.IntEnum):
    CONSTANT = 0      # the step's value itself
    PARAMETER = 1     # the constructor's parameter of that index
    NEW_LIST = 2
    NEW_DICT = 3
    CALL = 4          # the maker held, called with the step's arguments
    MODULE_NAME = 5   # the module's global of that name, read at each call, called so
    FROM_FIELDS = 6   # read(element), from the fields made before


def _construction_plan(cls, own):
    """What the generic constructor reads: (owner, class name, parameters,
    the module's globals, steps), each step (field, making, value, arguments)
    making one field that each element holds of its own, in order, as a
    hand-written constructor would. A maker that the class's module holds
    under its name is read from the module at each call, as a hand-written
    constructor reads it."""
    module = sys.modules[cls.__module__].__dict__
    parameters = [name for name, _ in cls._init_parameters]

    def parameter(row, given):
        if given.name not in parameters:
            raise TypeError(f"{cls.__name__}: {row.name!r} reads the parameter"
                            f" {given.name!r}, which _init_parameters does not name")
        return parameters.index(given.name)

    def argument(row, value):
        value = _immutable(cls, row, value)
        return (True, parameter(row, value)) if type(value) is Parameter else (False, value)

    def step(row):
        maker = row.maker
        if row.on_instance:
            making, value = argument(row, row.default)
            return (row.name, _Making.PARAMETER if making else _Making.CONSTANT, value, ())
        if type(maker) is Parameter:
            return (row.name, _Making.PARAMETER, parameter(row, maker), ())
        if type(maker) is FromFields:
            return (row.name, _Making.FROM_FIELDS, maker.read, ())
        if not callable(maker):
            raise TypeError(f"{cls.__name__}: the maker of {row.name!r} must be callable,"
                            f" not {maker!r}")
        if maker in (list, dict) and not row.arguments:
            return (row.name, _Making.NEW_LIST if maker is list else _Making.NEW_DICT, None, ())
        arguments = tuple(argument(row, value) for value in row.arguments)
        name = getattr(maker, "__name__", None)
        if type(name) is str and module.get(name) is maker:
            return (row.name, _Making.MODULE_NAME, name, arguments)
        return (row.name, _Making.CALL, maker, arguments)

    steps = tuple((sys.intern(name), int(making), value, arguments)
                  for name, making, value, arguments in map(step, own))
    return (f"{cls.__qualname__}.__init__", cls.__qualname__, tuple(cls._init_parameters),
            module, steps)


# The kinds of value that a row may hold as a default or hand to a maker: none
# of them can be changed, so every element may share one.
_IMMUTABLE = (type(None), bool, int, float, complex, str, bytes, frozenset, range, enum.Enum)


def _immutable(cls, row, value):
    """`value`, a row's default or a maker's argument, refused unless it is
    immutable (or a constructor parameter)."""
    if type(value) is Parameter or isinstance(value, _IMMUTABLE) or (
            type(value) is tuple and all(isinstance(item, _IMMUTABLE) for item in value)):
        return value
    raise TypeError(f"{cls.__name__}: {row.name!r} would share the mutable {value!r} between"
                    f" elements: give a maker (fresh_field) that makes it for each")


def _members(cls, rows):
    """The members of `rows`, given in the order of the checks of the argument
    table, each placed by its plan stage in the order of the checks and
    changes of `set_args`: each key given, and each field that takes every
    value. A key stored `into` a field must come after that field's own key."""
    planned = _staged(rows, "plan")
    names = [row.name for row in planned]
    for at, row in enumerate(planned):
        target = getattr(row.apply, "target", None)
        if target in names[at + 1:]:
            raise TypeError(f"{cls.__name__}: {row.name!r} is stored into {target!r}"
                            f" before {target!r} is planned")
    place = {id(row): at for at, row in enumerate(planned)}
    return _rowengine.members(tuple(
        (row.name, row.kinds, handed if row.every_value else row.apply, row.every_value,
         place[id(row)]) for row in rows), sys.modules[__name__])


class InfoElement(KelvoNode):
    """An element whose `set_args` checks every given value, and plans every
    change, first, and makes the changes only when all checks passed, so a
    failed call changes nothing.

    Subclasses declare `_rows` (see `field`, `instance_field`, `fresh_field`
    and `key`), from which their argument rows in `args_table` and the
    members that `set_args` runs derive. `args_table` is read at each call
    and checked with ParamChecker (names that it does not declare pass and are
    ignored unless a row takes them); a call without values returns at once
    when it is the class's own table and `asks_nothing`, and no row takes
    every value.
    """

    args_table = ()
    # The class that each field made anew is made of, by the field's name: what
    # an update that writes into the field requires it to hold (`target_of`).
    _target_kinds = {}
    # The constructor's parameters, as (name, default) pairs, for `Parameter` makers.
    _init_parameters = ()
    # The class's own `args_table` when it asks nothing, else a marker that
    # is no table: a table that replaces it is checked in full.
    _idle_table = args_table
    # What `set_args` runs: no key of its own.
    _members = _rowengine.members((), sys.modules[__name__])

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        if "_rows" in vars(cls):
            _derive_from_rows(cls)
        cls._idle_table = cls.args_table if asks_nothing(cls.args_table) else _NO_TABLE

    def set_args(self, **fields):
        _rowengine.set_args(self, fields)

    def check_args(self, **fields):
        """Raises what `set_args` would raise for these values; changes nothing."""
        _rowengine.check_args(self, fields)


def require_mapping(value, name):
    """A sub-struct is handed on as named values, which only a mapping can be."""
    if not isinstance(value, dict):
        raise TypeMismatchError(dict, type(value), name)


def handed_on(target, mapping, name):
    """The update that hands the sub-struct `name` to `target.set_args`.

    It is checked now: an element whose class runs rows plans its own update
    on the engine; any other element is tried on a copy, so the real one
    changes only when the update is applied.
    """
    require_mapping(mapping, name)
    plan = _rowengine.planned(target, mapping)
    if plan is not None:
        return plan
    # The named values are taken once: the copy that is tried is what is applied.
    update = partial(target.set_args, **mapping)
    copy.deepcopy(target).set_args(**update.keywords)
    return update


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


def handler_lists(rows):
    """The handler kinds whose list (or single section) is a field of `rows`,
    each mapped to that field, in the order of the handler vocabulary."""
    fields = {row.name for row in rows if row.is_field}
    return {tag: field for tag, field in HANDLER_LISTS.items() if field in fields}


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
