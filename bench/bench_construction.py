"""Making report elements against making plain Python objects with the same
fields.

For every element class of the package (the test catalogue finds them all),
one new element is made by its constructor, and one plain twin: a Python
subclass of the element's class whose constructor, written out as Python
source, sets by plain attribute assignment and in the same order what a
fresh element holds: the same constants, its own new lists and dicts, the
current time where the element stamps one, and its own nested twins, each
made by its own constructor in the same way, and a logger asked for by name
where the element holds one. Each figure is the best of several rounds (the
element and its twin taking turns), in nanoseconds per object made, with the
cyclic collector off as `timeit` runs.

A native element whose construction runs Python code of the package's own
(it makes run and init information, ids or scripts, the outside components,
or it starts with the constructor of a Python base) also gets a second line,
its native share: the same timing while the package's modules hold, in place
of those Python classes, their plain twins, with setters that do nothing.

Target: every class made at most 2x as slowly as its twin.

Run: python bench/bench_construction.py [--quick]
"""
import contextlib
import datetime as dt
import keyword
import logging
import pathlib
import sys
import timeit
from unittest import mock

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "foundation"))
from benchargs import command_line, run_size  # noqa: E402
import element_catalogue as catalogue  # noqa: E402  (the element classes and their fresh fields)
from velmora.utils.utils import get_time  # noqa: E402

ROUNDS = {"full": (7, 0.02), "quick": (3, 0.002)}  # rounds, seconds per round
TARGET = 2.0

LITERAL_KINDS = (str, int, float, bool, type(None))


class TwinWriter:
    """Writes the source of twin constructors from a fresh element's fields."""

    def __init__(self):
        self.namespace = {"get_time": get_time, "getLogger": logging.getLogger}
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
        if type(value) is logging.Logger:
            return f"getLogger({value.name!r})"  # a logger is asked for by name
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


def written_in_python(cls):
    """Whether `cls` is one of the package's classes written in Python."""
    return sys.modules[cls.__module__].__file__.endswith(".py")


def python_bases(cls):
    """The package's Python classes that the element class `cls` derives from."""
    return [base for base in cls.__mro__[1:]
            if base is not object and not issubclass(base, catalogue.KelvoNode)
            and base.__module__.startswith("velmora.") and written_in_python(base)]


def runs_python(cls):
    """Whether making an element of `cls` runs Python code of the package:
    the constructor of a Python base, or that of an element it holds."""
    if python_bases(cls):
        return True
    pending = list(catalogue.SNAPSHOTS[cls][0].values())
    while pending:
        value = pending.pop()
        if isinstance(value, catalogue.KelvoNode):
            if written_in_python(catalogue.model_of(type(value))):
                return True
            pending.extend(vars(value).values())
        elif isinstance(value, (list, dict)):
            pending.extend(value.values() if isinstance(value, dict) else value)
    return False


def does_nothing(self, **fields):
    pass


@contextlib.contextmanager
def python_classes_as_twins():
    """Meanwhile every module of the package names, in place of each of its
    Python element classes, the plain twin of that class, whose `set_args`
    and `check_args` do nothing."""
    stand_ins = {}
    for cls in catalogue.ELEMENT_CLASSES:
        if written_in_python(cls):
            stand_ins[cls] = type(cls.__name__, (twin_of(cls),),
                                  {"__slots__": (), "set_args": does_nothing, "check_args": does_nothing})
        for base in python_bases(cls):
            stand_ins[base] = TwinWriter().twin_class(base, vars(base()), object())
    with contextlib.ExitStack() as patches:
        for name, module in list(sys.modules.items()):
            if name.startswith("velmora."):
                for global_name, value in list(vars(module).items()):
                    if isinstance(value, type) and value in stand_ins:
                        patches.enter_context(mock.patch.object(module, global_name, stand_ins[value]))
        yield


def nanoseconds_each(makers, arguments, rounds, seconds):
    """The best time of each maker, in ns per object; the makers take turns
    in each round, so that a busy moment of the machine meets them alike."""
    timers = [timeit.Timer("make(*arguments)", globals={"make": make, "arguments": arguments})
              for make in makers]
    # A first run also lets the interpreter specialise the loop.
    numbers = [max(1, int(100 * seconds / timer.timeit(100))) for timer in timers]
    best = [float("inf")] * len(timers)
    for _ in range(rounds):
        for i, (timer, number) in enumerate(zip(timers, numbers)):
            best[i] = min(best[i], timer.timeit(number) / number * 1e9)
    return best


def main():
    parser = command_line(__doc__, quick_help="few rounds (smoke run)")
    parser.add_argument("classes", nargs="*", help="only the classes of these names")
    options = parser.parse_args()
    rounds, seconds = ROUNDS[run_size(options)]
    classes = [cls for cls in catalogue.ELEMENT_CLASSES
               if not options.classes or cls.__name__ in options.classes]
    print(f"CPython {sys.version.split()[0]}, best of {rounds} rounds, ns per object made")
    # The worst of all classes, and of the native classes (by their native
    # share where they make Python elements).
    worst = {"all classes": (0.0, None), "native classes": (0.0, None)}
    for cls in classes:
        arguments = catalogue.arguments_of(cls)
        twin = twin_of(cls)
        own, plain = nanoseconds_each((cls, twin), arguments, rounds, seconds)
        worst["all classes"] = max(worst["all classes"], (own / plain, cls.__name__))
        print(f"{cls.__name__:>24}: element {own:8.0f}, plain twin {plain:8.0f}, ratio {own / plain:5.2f}")
        if written_in_python(cls):
            continue
        if not runs_python(cls):
            worst["native classes"] = max(worst["native classes"], (own / plain, cls.__name__))
        else:
            with python_classes_as_twins():
                own, plain = nanoseconds_each((cls, twin), arguments, rounds, seconds)
            worst["native classes"] = max(worst["native classes"], (own / plain, cls.__name__ + " native share"))
            print(f"{'native share':>24}: element {own:8.0f}, plain twin {plain:8.0f},"
                  f" ratio {own / plain:5.2f}")
    for label, (ratio, name) in worst.items():
        print(f"worst ratio, {label}: {ratio:.2f} ({name}; target at most {TARGET}x)")


if __name__ == "__main__":
    main()
