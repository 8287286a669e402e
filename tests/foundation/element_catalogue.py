"""Every element class the package defines, found by walking its modules; how
to make one; a fixed clock so that equal elements render alike; and plain
twins: for each element class, a Python subclass whose constructor calls
nothing native and sets, by plain setattr and in the same order, own copies
of what a fresh element holds. A twin is what a plain object would be."""
import contextlib
import copy
import datetime as dt
import importlib
import inspect
import pkgutil
import re
import sys
import xml.etree.ElementTree as ET
from unittest import mock

import velmora
from velmora.kelvo.toplevel.kelvonode import KelvoNode, report_text

MOMENT = dt.datetime(2024, 5, 1, 10, 0, 0)


@contextlib.contextmanager
def fixed_clock():
    """One moment for every module of the package, so that equal trees render alike."""
    with contextlib.ExitStack() as patches:
        for name, module in list(sys.modules.items()):
            if name.startswith("velmora.") and hasattr(module, "get_time"):
                patches.enter_context(mock.patch.object(module, "get_time", lambda: MOMENT))
        yield


def package_modules():
    """Every module of the package, imported (native helper libraries aside)."""
    modules = []
    for info in pkgutil.walk_packages(velmora.__path__, "velmora."):
        if not info.name.rpartition(".")[2].startswith("lib"):
            modules.append(importlib.import_module(info.name))
    return modules


def element_classes():
    """KelvoNode and every subclass of it that a module of the package defines."""
    found = {KelvoNode}
    for module in package_modules():
        for value in vars(module).values():
            if (inspect.isclass(value) and issubclass(value, KelvoNode)
                    and value.__module__ == module.__name__):
                found.add(value)
    return sorted(found, key=lambda cls: (cls.__module__, cls.__qualname__))


# The classes whose constructor needs values; every other takes none.
ARGUMENTS = {"TrialOutcome": ("tc1",), "ChildTrialOutcome": ("st1",), "PlainRoster": ("hosts",)}

ELEMENT_CLASSES = element_classes()


def base_of(cls):
    """The package's own class that `cls` is, or derives from."""
    return next(base for base in cls.__mro__ if base in ELEMENT_CLASSES)


def arguments_of(cls):
    return ARGUMENTS.get(base_of(cls).__name__, ())


def make(cls):
    """A new element of `cls`, made by its constructor."""
    return cls(*arguments_of(cls))


# --- Python subclasses of each element class ---------------------------------

SET_LOG = []  # the field names that `SetsFields` subclasses were given, in order


def field_writer(cls):
    """A Python generate_dom for `cls` that fills its own empty text fields
    before the class's own rendering, as a caller's override would."""
    native = cls.generate_dom

    def generate_dom(self, *parent):
        for name in field_names(cls):
            if getattr(self, name, None) == "":
                setattr(self, name, "0")
        return native(self, *parent)

    return generate_dom


def own_subclasses(cls):
    """A plain subclass of `cls` and subclasses with their own attribute
    setting, attribute reading, pickled state and rendering, as Python
    callers write."""
    name = cls.__name__
    return [
        type(f"Own{name}", (cls,), {}),
        type(f"SetsFields{name}", (cls,), {
            "__setattr__": lambda self, field, value: (
                SET_LOG.append(field), cls.__setattr__(self, field, value))[1]}),
        type(f"ReadsFields{name}", (cls,), {
            "__getattribute__": lambda self, field: cls.__getattribute__(self, field)}),
        type(f"KeepsState{name}", (cls,), {"__getstate__": lambda self: object.__getstate__(self)}),
        type(f"WritesFields{name}", (cls,), {"generate_dom": field_writer(cls)}),
    ]


def publish(cls):
    """Makes `cls` importable by its name from this module, so that it pickles."""
    assert cls.__name__ not in globals(), cls.__name__
    cls.__module__ = __name__
    cls.__qualname__ = cls.__name__
    globals()[cls.__name__] = cls
    return cls


SUBCLASSES_OF = {cls: [publish(sub) for sub in own_subclasses(cls)] for cls in ELEMENT_CLASSES}
SUBCLASSES = [sub for subs in SUBCLASSES_OF.values() for sub in subs]
CLASSES = ELEMENT_CLASSES + SUBCLASSES


# --- Twins -------------------------------------------------------------------

class Twins:
    """Home of the twin classes: a twin keeps its model's name (so that it
    prints alike) and pickles as `Twins.<name>`."""


MODELS = {}  # twin class -> the class it is the twin of
TWINS = {}  # class -> its twin class
SNAPSHOTS = {}  # class -> (the fresh element's fields as plain copies, its stand-in)


def model_of(cls):
    return MODELS.get(cls, cls)


def twin_of(cls):
    return TWINS[model_of(cls)]


def plain_copy(value, memo):
    """An own copy of `value` as a plain object would hold it: elements
    become twins with own copies of their fields, lists and dicts own
    copies of their items, anything else a deep copy."""
    if id(value) in memo:
        return memo[id(value)]
    if isinstance(value, KelvoNode):
        twin_cls = twin_of(type(value))
        twin = memo[id(value)] = twin_cls.__new__(twin_cls)
        for name, field in vars(value).items():
            setattr(twin, name, plain_copy(field, memo))
        return twin
    if type(value) is list:
        items = memo[id(value)] = []
        items.extend(plain_copy(item, memo) for item in value)
        return items
    if type(value) is dict:
        mapping = memo[id(value)] = {}
        mapping.update((plain_copy(key, memo), plain_copy(item, memo)) for key, item in value.items())
        return mapping
    return copy.deepcopy(value)


def twin_init(self):
    """Sets, in order, own copies of what a fresh element of the model held."""
    fields, stand_in = SNAPSHOTS[MODELS[type(self)]]
    memo = {id(stand_in): self}
    for name, value in fields.items():
        setattr(self, name, plain_copy(value, memo))


def add_twin(cls):
    name = cls.__name__
    assert not hasattr(Twins, name), name
    twin = type(name, (cls,), {"__slots__": (), "__init__": twin_init, "__module__": __name__,
                               "__qualname__": f"Twins.{name}"})
    setattr(Twins, name, twin)
    TWINS[cls], MODELS[twin] = twin, cls


def take_snapshot(cls):
    """A fresh element's fields, copied once so that nothing done to
    elements later reaches the twins made from them."""
    element = make(cls)
    stand_in = object()
    memo = {id(element): stand_in}
    fields = {name: plain_copy(value, memo) for name, value in vars(element).items()}
    SNAPSHOTS[cls] = (fields, stand_in)


for _cls in CLASSES:
    add_twin(_cls)
with fixed_clock():
    SET_LOG.clear()
    for _cls in CLASSES:
        take_snapshot(_cls)
    SET_LOG.clear()


def field_names(cls):
    """The fields a fresh element of `cls` holds, in order."""
    return list(SNAPSHOTS[model_of(cls)][0])


# --- Comparing ---------------------------------------------------------------

ADDRESS = re.compile(r" at 0x[0-9a-f]+")
DOTTED = re.compile(r"\b(?:\w+\.)+(\w+)")


def message(error):
    """An error's text without addresses and module paths (a twin's class
    lives in another module than its model)."""
    return DOTTED.sub(r"\1", ADDRESS.sub("", str(error)))


def plain_form(value, within=()):
    """`value` by content: elements as their class and fields (a twin as
    its model), lists and dicts by their items, anything else by repr."""
    if isinstance(value, KelvoNode):
        model = model_of(type(value))
        if any(value is outer for outer in within):
            return ("cycle", model.__name__)
        fields = vars(value).items()
        within = within + (value,)
        return (model.__qualname__, tuple((name, plain_form(item, within)) for name, item in fields))
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, tuple(plain_form(item, within) for item in value))
    if isinstance(value, dict):
        return (type(value).__name__,
                tuple((plain_form(key, within), plain_form(item, within)) for key, item in value.items()))
    return ADDRESS.sub("", repr(value))


def dom_text(element):
    if hasattr(element, "get_dom"):  # the document root makes a tree of its own
        return ET.tostring(element.generate_dom(), encoding="unicode")
    parent = ET.Element("parent")
    element.generate_dom(parent)
    return ET.tostring(parent, encoding="unicode")


RENDERS = {"dom": dom_text, "text": report_text}


def outcome(action, *args):
    """What `action(*args)` gives, or the exception it raises, by content."""
    try:
        return ("returned", plain_form(action(*args)))
    except Exception as error:  # the same failure on both sides is alike
        return ("raised", type(error).__name__, message(error))


def renders(element):
    return {name: outcome(render, element) for name, render in RENDERS.items()}
