"""Making report elements against making plain Python objects with the same
fields.

For every element class of the package (the test catalogue finds them all),
one new element is made by its constructor, and one plain twin: a Python
subclass of the element's class whose constructor, written out as Python
source, sets by plain attribute assignment and in the same order what a
fresh element holds: the same constants, its own new lists and dicts, the
current time where the element stamps one, and its own nested twins, each
made by its own constructor in the same way. Each figure is the best of
several rounds, in nanoseconds per object made.

Target: every class made at most 2x as slowly as its twin.

Run: python bench/bench_construction.py [--quick]
"""
import argparse
import datetime as dt
import keyword
import pathlib
import sys
import timeit

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "foundation"))
import element_catalogue as catalogue  # noqa: E402  (the element classes and their fresh fields)
from velmora.utils.utils import get_time  # noqa: E402

ROUNDS = {"full": (7, 0.02), "quick": (3, 0.002)}  # rounds, seconds per round
TARGET = 2.0

LITERAL_KINDS = (str, int, float, bool, type(None))


class TwinWriter:
    """Writes the source of twin constructors from a fresh element's fields."""

    def __init__(self):
        self.namespace = {"get_time": get_time}
        self.seen = set()

    def twin_class(self, model, fields, itself, parameters=0):
        """A subclass of `model` whose constructor sets `fields` in order;
        `itself` stands for the element in them."""
        lines = [self.assignment(name, self.expression(value, itself))
                 for name, value in fields.items()]
        arguments = "".join(f", given{i}" for i in range(parameters))
        source = f"def __init__(self{arguments}):\n" + "\n".join(lines or ["    pass"]) + "\n"
        exec(source, self.namespace)
        init = self.namespace.pop("__init__")
        return type(model.__name__, (model,), {"__slots__": (), "__init__": init,
                                               "__module__": __name__, "_source": source})

    @staticmethod
    def assignment(name, expression):
        if name.isidentifier() and not keyword.iskeyword(name):
            return f"    self.{name} = {expression}"
        return f"    setattr(self, {name!r}, {expression})"

    def expression(self, value, itself):
        if value is itself:
            return "self"
        if isinstance(value, (list, dict, catalogue.KelvoNode)):
            if id(value) in self.seen:
                raise ValueError(f"a fresh element holds {value!r} twice: no plain twin written")
            self.seen.add(id(value))
        if isinstance(value, catalogue.KelvoNode):
            twin = self.twin_class(catalogue.model_of(type(value)), vars(value), itself)
            return self.constant(twin) + "()"
        if type(value) is list:
            return "[" + ", ".join(self.expression(item, itself) for item in value) + "]"
        if type(value) is dict:
            return "{" + ", ".join(f"{self.expression(key, itself)}: {self.expression(item, itself)}"
                                   for key, item in value.items()) + "}"
        if type(value) is dt.datetime and value == catalogue.MOMENT:
            return "get_time()"  # stamped by the element's clock
        if type(value) in LITERAL_KINDS:
            return repr(value)
        return self.constant(value)

    def constant(self, value):
        name = f"value{len(self.namespace)}"
        self.namespace[name] = value
        return name


def twin_of(cls):
    """The plain twin of `cls`, checked to make what a fresh element holds."""
    fields, stand_in = catalogue.SNAPSHOTS[cls]
    arguments = catalogue.arguments_of(cls)
    writer = TwinWriter()
    twin = writer.twin_class(cls, fields, stand_in, len(arguments))
    with catalogue.fixed_clock():
        writer.namespace["get_time"] = lambda: catalogue.MOMENT
        made, expected = twin(*arguments), catalogue.make(cls)
        writer.namespace["get_time"] = get_time
    if catalogue.plain_form(made) != catalogue.plain_form(expected):
        raise AssertionError(f"the twin of {cls.__name__} differs from a fresh element:\n"
                             f"{twin._source}")
    return twin


def nanoseconds_each(make, arguments, rounds, seconds):
    timer = timeit.Timer("make(*arguments)", globals={"make": make, "arguments": arguments})
    trial = timer.timeit(100)  # also lets the interpreter specialise the loop
    number = max(1, int(100 * seconds / trial))
    return min(timer.repeat(rounds, number)) / number * 1e9


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="few rounds (smoke run)")
    parser.add_argument("classes", nargs="*", help="only the classes of these names")
    options = parser.parse_args()
    rounds, seconds = ROUNDS["quick" if options.quick else "full"]
    classes = [cls for cls in catalogue.ELEMENT_CLASSES
               if not options.classes or cls.__name__ in options.classes]
    print(f"CPython {sys.version.split()[0]}, best of {rounds} rounds, ns per object made")
    worst = (0.0, None)
    for cls in classes:
        arguments = catalogue.arguments_of(cls)
        twin = twin_of(cls)
        own = nanoseconds_each(cls, arguments, rounds, seconds)
        plain = nanoseconds_each(twin, arguments, rounds, seconds)
        ratio = own / plain
        worst = max(worst, (ratio, cls.__name__))
        print(f"{cls.__name__:>24}: element {own:8.0f}, plain twin {plain:8.0f}, ratio {ratio:5.2f}")
    print(f"worst ratio {worst[0]:.2f} ({worst[1]}; target at most {TARGET}x)")


if __name__ == "__main__":
    main()
