"""Each element behaves, by every route a Python caller has, as its plain
twin: random sequences of operations applied to an element and to its twin
leave both with equal fields and equal renders, and leave new elements
rendering as new twins do. Among the operations, Python code that native
loops run (a value's text form, a key's hash or comparison, a `__class__`
property) changes the container being read, and Python code that a check
runs rewrites the named values of the call being checked."""
import contextlib
import copy
import gc
import heapq
import os
import pickle
from unittest import mock

import pytest
from hypothesis import HealthCheck, Phase, seed, settings, strategies as st
from hypothesis.stateful import (RuleBasedStateMachine, initialize, invariant, precondition, rule,
                                 run_state_machine_as_test)

from element_catalogue import (CLASSES, ELEMENT_CLASSES, SET_LOG, SNAPSHOTS, SUBCLASSES_OF, field_names, field_writer,
                               fixed_clock, make, model_of, outcome, plain_form, renders, twin_of)
from velmora.kelvo.toplevel.kelvonode import KelvoNode

# A handful of pairs at once: copies land beside their originals.
MOST_PAIRS = 4

# Names an operation picks from: every field of every element and one that no element has.
FIELDS = sorted({name for cls in ELEMENT_CLASSES for name in field_names(cls)} | {"added"})

# Values a field or an item is given, made anew for each side.
VALUES = st.one_of(st.none(), st.integers(-3, 3), st.text(max_size=4), st.sampled_from(["list", "dict"]),
                   st.sampled_from(CLASSES))


def made(recipe, twin):
    """The value that `recipe` names, for the element side or the twin side."""
    if recipe == "list":
        return []
    if recipe == "dict":
        return {}
    if isinstance(recipe, type):
        return twin_of(recipe)() if twin else make(recipe)
    return recipe


# Ways Python code reaches a field's value.
ROUTES = {
    "getattr": getattr,
    "object-getattribute": object.__getattribute__,
    "vars": lambda element, name: vars(element)[name],
    "getstate": lambda element, name: element.__getstate__()[name],
}

# Changes through the C-level API of a list or a dict, which no Python
# method of a subclass would see.
LIST_CHANGES = {
    "append": list.append,
    "list-init": lambda items, item: list.__init__(items, [item]),
    "extend": lambda items, item: list.extend(items, [item, item]),
    "slice-set": lambda items, item: list.__setitem__(items, slice(None), [item]),
    "heappush": heapq.heappush,
    "clear": lambda items, item: list.clear(items),
}
DICT_CHANGES = {
    "item-set": lambda mapping, item: dict.__setitem__(mapping, "key", item),
    "update": lambda mapping, item: dict.update(mapping, {"description": item}),
    "dict-init": lambda mapping, item: dict.__init__(mapping, mode=item),
    "setdefault": lambda mapping, item: dict.setdefault(mapping, "name", item),
    "clear": lambda mapping, item: dict.clear(mapping),
}

DUPLICATES = {
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    **{f"pickle-{protocol}": (lambda element, protocol=protocol:
                              pickle.loads(pickle.dumps(element, protocol)))
       for protocol in range(pickle.HIGHEST_PROTOCOL + 1)},
}


# --- Python code that runs inside native loops --------------------------------

# The hooks that native code calls.
HOOKS = ["str", "class", "eq", "hash"]
KEYS = ["mode", "name", "description", "added"]  # a dict's keys for the hooked items


def container_fields(element):
    """The fields whose value on a fresh element of `element`'s class is a list or a dict."""
    fields, _ = SNAPSHOTS[model_of(type(element))]
    return [name for name, value in fields.items() if type(value) in (list, dict)]


def drop_everywhere(value):
    """Takes `value` out of every list and dict that holds it, found as any
    caller can find them: through the collector; then makes objects that
    take the memory of what that freed, so that a borrowed item read after
    it is seen."""
    for holder in gc.get_referrers(value):
        if type(holder) is list:
            holder[:] = [item for item in holder if item is not value]
        elif type(holder) is dict:
            for key in [key for key, item in holder.items() if key is value or item is value]:
                del holder[key]
    Hooked.refill.extend(str(number) * length for number in range(50) for length in range(1, 40))


class Hooked:
    """A value whose `hook`, the first time native code calls it while hooks
    are on, takes it out of every container that holds it; then it answers
    as a plain value. Copied or pickled, it is a plain text."""

    on = False
    refill = []  # objects made in the memory that the hooks freed, kept while hooks are on

    def fire(self, hook):
        if Hooked.on and hook == self.hook and not self.fired:
            self.fired = True
            drop_everywhere(self)

    def __str__(self):
        self.fire("str")
        return super().__str__()

    def __eq__(self, other):
        self.fire("eq")
        return super().__eq__(other)

    def __hash__(self):
        self.fire("hash")
        return super().__hash__()

    @property
    def __class__(self):
        self.fire("class")
        return type(self)

    def __reduce__(self):
        return str, (self.plain_text(),)


class Meddler(Hooked):
    def __init__(self, hook):
        self.hook, self.fired = hook, False

    def __repr__(self):
        return f"Meddler({self.hook!r})"

    def plain_text(self):
        return "meddler"


class MeddlingName(Hooked, str):
    def __new__(cls, text, hook):
        name = str.__new__(cls, text)
        name.hook, name.fired = hook, False
        return name

    def __repr__(self):
        return str.__repr__(self)

    def plain_text(self):
        return str.__str__(self)


class Spoiler(Hooked):
    """A value that passes as text; the first time a check reads its class
    while hooks are on, it changes the values nested in another key's
    struct, which that key's check has passed already."""

    def __init__(self, nested):
        self.nested, self.hook, self.fired = nested, "class", False

    def fire(self, hook):
        if Hooked.on and hook == self.hook and not self.fired:
            self.fired = True
            for key in list(self.nested):
                self.nested[key] = 5  # neither text nor a mapping
            self.nested["added"] = None

    @property
    def __class__(self):
        self.fire("class")
        return str

    def __repr__(self):
        return "Spoiler()"

    def plain_text(self):
        return "spoiler"


class Rewritten:
    """What a rewriter puts in place of the values that a call was given."""

    def __repr__(self):
        return "Rewritten()"


REWRITTEN = Rewritten()


class Rewriter(Hooked):
    """A value of a call whose hook (its class, read by a check, or a
    comparison, run by an options check or a lookup), the first time it
    fires while hooks are on, sets the other values of each dict of the
    call's keys that holds it, the call's named values among them, to
    REWRITTEN: after the checks of those values passed."""

    keys = frozenset()  # the keys of the call

    def fire(self, hook):
        if Hooked.on and hook == self.hook and not self.fired:
            self.fired = True
            for holder in gc.get_referrers(self):
                if type(holder) is dict and holder.keys() == self.keys:
                    for key in [key for key, item in holder.items() if item is not self]:
                        holder[key] = REWRITTEN


class RewritingValue(Rewriter):
    """A rewriter that passes as text by its class, which a check reads."""

    def __init__(self):
        self.hook, self.fired = "class", False

    @property
    def __class__(self):
        self.fire("class")
        return str

    def __repr__(self):
        return "RewritingValue()"

    def plain_text(self):
        return "rewriter"


class RewritingText(Rewriter, str):
    """A rewriter that is a text, compared by an options check or a lookup."""

    def __new__(cls, text, hook):
        value = str.__new__(cls, text)
        value.hook, value.fired = hook, False
        return value

    def __repr__(self):
        return str.__repr__(self)

    def plain_text(self):
        return str.__str__(self)


REWRITTEN_TEXTS = st.sampled_from(["info", "script", "passed", "x"])
REWRITING_HOOKS = st.sampled_from(["class", "eq"])


def text_keys(element):
    """The keys of the element's argument table that take a text."""
    rows = getattr(element, "args_table", ())
    return sorted({row[0] for row in rows if isinstance(row, tuple) and len(row) > 2 and (
        row[2] is str or (type(row[2]) in (list, tuple) and str in row[2]))})


# Keys of set_args that change the element itself (with a text, or a struct
# of `file`), keys whose changes write into another field (with a text or a
# struct of `name`), and the keys of the sub-structs that checks read.
CHANGING_KEYS = ["name", "taskid", "value", "xref"]
WRITING_KEYS = ["variance", "checkpoint", "script", "host", "mode", "error", "description"]
# Keys whose values are sub-structs that checks read.
NESTED_KEYS = ["xref", "logfile", "id", "error", "checkpoint", "result", "raskel", "sourcestore"]
INNER_KEYS = ["name", "value", "mode", "file", "line", "filepath", "begin", "cause", "variance"]


def fresh(text):
    """A text of its own, equal to `text`, which nothing else holds."""
    return "".join(list(text))


@contextlib.contextmanager
def hooks_on():
    """Hooks fire only within: elsewhere a hooked value is a plain one."""
    Hooked.on = True
    try:
        yield
    finally:
        Hooked.on = False
        Hooked.refill.clear()


def rendering_again_within(cls):
    """A `get_children` for `cls` that, before it gives the class's own
    children, renders its element again, both ways, from inside the walk
    that asked (once: not from inside that inner render); what the inner
    renders gave is kept in `inner`."""
    own, inside, inner = cls.get_children, set(), []

    def get_children(self):
        if id(self) not in inside:
            inside.add(id(self))
            try:
                inner.append(renders(self))
            finally:
                inside.discard(id(self))
        return own(self)

    return get_children, inner


def logged(action, *args):
    """What `action` gives and the fields that `SetsFields` subclasses were given meanwhile."""
    SET_LOG.clear()
    result = outcome(action, *args)
    return result, list(dict.fromkeys(SET_LOG))


class ElementAndTwin(RuleBasedStateMachine):
    """Pairs of an element and its twin, changed alike; the first pair is
    of a class of `family`."""

    family = ()

    def __init__(self):
        super().__init__()
        self.pairs = []
        self.classes = set()
        self.half_applied = []

    def add(self, element, twin):
        self.pairs.append((element, twin))
        del self.pairs[:-MOST_PAIRS]
        self.classes.update((model_of(type(element)), model_of(type(twin))))

    def pair(self, index):
        return self.pairs[index % len(self.pairs)]

    def both(self, action):
        """`action(twin)` answers alike for the element side (False) and
        the twin side (True), and gives `SetsFields` subclasses the same fields."""
        assert logged(action, False) == logged(action, True)

    def both_alike(self, action):
        """As `both`, where a failure on both sides is alike by its type alone."""
        def by_type(result):
            answer, fields = result
            return (answer[:2] if answer[0] == "raised" else answer), fields

        assert by_type(logged(action, False)) == by_type(logged(action, True))

    @initialize(member=st.integers(0, len(SUBCLASSES_OF[ELEMENT_CLASSES[0]])), data=st.data(),
                text=REWRITTEN_TEXTS, hook=REWRITING_HOOKS)
    def start(self, member, data, text, hook):
        """The first pair, whose set_args then meets a rewriter (so that
        every class of the family meets one)."""
        self.make_pair(self.family[member])
        self.set_args_rewritten_by_later_check(data, 0, text, hook)

    @rule(cls=st.sampled_from(CLASSES))
    def make_pair(self, cls):
        SET_LOG.clear()
        element = make(cls)
        element_log = list(dict.fromkeys(SET_LOG))
        SET_LOG.clear()
        twin = twin_of(cls)()
        assert element_log == list(dict.fromkeys(SET_LOG))
        self.add(element, twin)

    @rule(index=st.integers(0, MOST_PAIRS), name=st.sampled_from(FIELDS), route=st.sampled_from(list(ROUTES)))
    def read(self, index, name, route):
        pair = self.pair(index)
        self.both(lambda twin: ROUTES[route](pair[twin], name))

    @rule(index=st.integers(0, MOST_PAIRS), name=st.sampled_from(FIELDS), value=VALUES,
          plain_setattr=st.booleans())
    def assign(self, index, name, value, plain_setattr):
        pair = self.pair(index)
        setter = setattr if plain_setattr else object.__setattr__
        self.both(lambda twin: setter(pair[twin], name, made(value, twin)))

    @rule(index=st.integers(0, MOST_PAIRS), name=st.sampled_from(FIELDS))
    def remove(self, index, name):
        pair = self.pair(index)
        self.both(lambda twin: delattr(pair[twin], name))

    @rule(index=st.integers(0, MOST_PAIRS), name=st.sampled_from(FIELDS), route=st.sampled_from(list(ROUTES)),
          change=st.sampled_from(sorted(set(LIST_CHANGES) | set(DICT_CHANGES))), item=VALUES)
    def change_in_place(self, index, name, route, change, item):
        pair = self.pair(index)

        def apply(twin):
            if name not in vars(pair[twin]):
                return "no own value"  # a class attribute's value is no element's to change
            value = ROUTES[route](pair[twin], name)
            changes = LIST_CHANGES if isinstance(value, list) else DICT_CHANGES
            if isinstance(value, (list, dict)) and change in changes:
                changes[change](value, made(item, twin))
            return value

        self.both(apply)

    def containers(self):
        """Each pair's index with each of its list and dict fields."""
        return [(index, name) for index, (element, _) in enumerate(self.pairs) for name in container_fields(element)]

    @precondition(lambda self: self.containers())
    @rule(data=st.data(), hooks=st.permutations(HOOKS), as_key=st.booleans())
    def meddle_in_container(self, data, hooks, as_key):
        """Puts into a list or dict field of an element (one that its fresh
        element holds: attrs, extra, its lists of sub-elements) an item (or,
        in a dict, a key) for each hook, which takes it out again, and
        renders: the native walk over the container meets the hooks."""
        index, name = data.draw(st.sampled_from(self.containers()), label="field")
        pair = self.pairs[index]

        def apply(twin):
            container = vars(pair[twin]).get(name)
            if type(container) is list:
                container.extend(Meddler(hook) for hook in hooks)
            elif type(container) is dict and as_key:
                container.update((MeddlingName(key, hook), "x") for key, hook in zip(KEYS, hooks))
            elif type(container) is dict:
                container.update((fresh(key), Meddler(hook)) for key, hook in zip(KEYS, hooks))
            else:
                return "no container"  # the field was removed or given another value
            with hooks_on():
                return renders(pair[twin])

        self.both_alike(apply)

    @rule(index=st.integers(0, MOST_PAIRS), name=st.sampled_from(FIELDS), hook=st.sampled_from(HOOKS),
          as_key=st.booleans(), value=VALUES)
    def set_args_meddling(self, index, name, hook, as_key, value):
        """set_args with a struct whose value (or key) has a hook that takes
        it out of every dict holding it, the struct that the checks read too."""
        pair = self.pair(index)

        def apply(twin):
            set_args = getattr(pair[twin], "set_args", None)
            if set_args is None:
                return "no set_args"
            struct = {MeddlingName(name, hook): made(value, twin)} if as_key else {name: Meddler(hook)}
            with hooks_on():
                return set_args(**struct)

        self.both_alike(apply)

    def atomic(self, element, call, hooked=False):
        """`call()`, which set_args runs in (with hooks on when `hooked`); a
        call that raises but changed the element is kept as `half_applied`,
        which the rule then asserts empty (an assertion inside would count as
        the call's own failure)."""
        before = plain_form(element)
        try:
            with hooks_on() if hooked else contextlib.nullcontext():
                return call()
        except Exception as error:
            if plain_form(element) != before:
                self.half_applied.append((type(element).__name__, repr(error)))
            raise

    @rule(data=st.data(), index=st.integers(0, MOST_PAIRS), changed=st.sampled_from(CHANGING_KEYS),
          written=st.sampled_from(WRITING_KEYS), text=st.text(min_size=1, max_size=3),
          as_struct=st.booleans())
    def set_args_after_none(self, data, index, changed, written, text, as_struct):
        """One of the element's fields replaced by None, then an ordinary
        set_args: a key whose change writes into that field refuses the call
        before anything changes."""
        pair = self.pair(index)
        targets = [name for name, value in vars(pair[0]).items()
                   if isinstance(value, (KelvoNode, list, dict))]
        emptied = data.draw(st.sampled_from(targets or ["added"]), label="emptied")

        def apply(twin):
            set_args = getattr(pair[twin], "set_args", None)
            if set_args is None:
                return "no set_args"
            setattr(pair[twin], emptied, None)
            given = {changed: {"file": text} if changed == "xref" else text,
                     written: {"name": text} if as_struct else text}
            return self.atomic(pair[twin], lambda: set_args(**given))

        self.both_alike(apply)
        assert not self.half_applied

    @rule(index=st.integers(0, MOST_PAIRS), names=st.lists(st.sampled_from(NESTED_KEYS), min_size=2,
                                                           max_size=2, unique=True),
          inner=st.dictionaries(st.sampled_from(INNER_KEYS), st.text(max_size=3), max_size=3),
          spoiled_at=st.sampled_from(INNER_KEYS))
    def set_args_nested_changed_by_later_check(self, index, names, inner, spoiled_at):
        """set_args with a sub-struct and a later key's sub-struct whose check
        changes the values nested in the first: what was checked is applied,
        or the call fails before anything changes."""
        pair = self.pair(index)

        def apply(twin):
            set_args = getattr(pair[twin], "set_args", None)
            if set_args is None:
                return "no set_args"
            nested = dict(inner)
            struct = {names[0]: nested, names[1]: {spoiled_at: Spoiler(nested)}}
            return self.atomic(pair[twin], lambda: set_args(**struct), hooked=True)

        self.both_alike(apply)
        assert not self.half_applied

    @rule(data=st.data(), index=st.integers(0, MOST_PAIRS), text=REWRITTEN_TEXTS,
          hook=REWRITING_HOOKS)
    def set_args_rewritten_by_later_check(self, data, index, text, hook):
        """set_args with texts for keys of the element's table, whose last
        value, when a check reads its class or compares it, rewrites the
        call's other values: what is stored is what was checked, never a
        rewritten value."""
        pair = self.pair(index)
        keys = text_keys(pair[0])
        if len(keys) < 2:
            return
        names = data.draw(st.lists(st.sampled_from(keys), min_size=2, max_size=3, unique=True),
                          label="names")

        def apply(twin):
            set_args = getattr(pair[twin], "set_args", None)
            if set_args is None:
                return "no set_args"
            struct = {name: fresh(text) for name in names[:-1]}
            rewriter = RewritingText(text, "eq") if hook == "eq" else RewritingValue()
            rewriter.keys = frozenset(names)
            struct[names[-1]] = rewriter
            return self.atomic(pair[twin], lambda: set_args(**struct), hooked=True)

        self.both_alike(apply)
        assert not self.half_applied
        assert all("Rewritten()" not in str(plain_form(side)) for side in pair)

    @rule(index=st.integers(0, MOST_PAIRS), name=st.sampled_from(FIELDS), text=st.text(max_size=3))
    def change_sub_element(self, index, name, text):
        """Sets every text field of the element a field holds."""
        pair = self.pair(index)

        def apply(twin):
            if name not in vars(pair[twin]):
                return "no own value"
            value = getattr(pair[twin], name)
            for field in field_names(type(value)) if isinstance(value, KelvoNode) else ():
                if isinstance(getattr(value, field, None), str):
                    setattr(value, field, text)

        self.both(apply)

    @rule(index=st.integers(0, MOST_PAIRS), how=st.sampled_from(list(DUPLICATES)), go_on=st.booleans())
    def duplicate(self, index, how, go_on):
        """A copy, deep copy or pickled copy, worked on further beside or instead of its original."""
        pair = self.pair(index)
        copies = {}

        def apply(twin):
            copies[twin] = DUPLICATES[how](pair[twin])
            return copies[twin]

        self.both(apply)
        if len(copies) == 2:
            if go_on:
                self.pairs.remove(pair)
            self.add(copies[False], copies[True])

    @rule(index=st.integers(0, MOST_PAIRS), cls=st.sampled_from(CLASSES))
    def change_class(self, index, cls):
        pair = self.pair(index)
        targets = (cls, twin_of(cls))
        self.both(lambda twin: setattr(pair[twin], "__class__", targets[twin]))
        self.classes.add(cls)

    @rule(index=st.integers(0, MOST_PAIRS), depth=st.integers(0, 3), name=st.sampled_from(FIELDS),
          value=VALUES)
    def patch_class(self, index, depth, name, value):
        """Patches a class attribute of the element's class or of a base,
        and restores it: within, fields, renders and new elements agree."""
        pair = self.pair(index)
        bases = [cls for cls in type(pair[0]).__mro__ if cls in CLASSES]
        owner = bases[min(depth, len(bases) - 1)]
        with mock.patch.object(owner, name, made(value, False), create=True):
            self.compare_pairs()
            self.compare_new(owner)
            self.compare_new(model_of(type(pair[0])))

    @rule(index=st.integers(0, MOST_PAIRS), cls=st.sampled_from(ELEMENT_CLASSES))
    def render_with_field_writer(self, index, cls):
        """Renders with a Python generate_dom on `cls` that writes its own
        fields: only the rendered elements change."""
        with mock.patch.object(cls, "generate_dom", field_writer(cls)):
            self.compare_pairs()
        self.classes.add(cls)

    @rule(index=st.integers(0, MOST_PAIRS), cls=st.sampled_from(ELEMENT_CLASSES))
    def render_within_its_own_render(self, index, cls):
        """Renders with a `get_children` on `cls` that renders its element
        again from inside the walk in progress: the outer walk goes on where
        it was, and both sides give the same outer and inner renders."""
        get_children, inner = rendering_again_within(cls)
        pair = self.pair(index)
        with mock.patch.object(cls, "get_children", get_children):
            sides = []
            for side in pair:
                inner.clear()
                sides.append((renders(side), list(inner)))
        assert sides[0] == sides[1]
        self.classes.add(cls)

    def compare_pairs(self):
        for element, twin in self.pairs:
            assert renders(element) == renders(twin)
            assert plain_form(element) == plain_form(twin)

    def compare_new(self, cls):
        assert logged(lambda: renders(make(cls))) == logged(lambda: renders(twin_of(cls)()))

    @invariant()
    def alike_and_nothing_leaks(self):
        self.compare_pairs()
        for cls in self.classes:
            self.compare_new(cls)


# Reproducible and quick: no database, a derived seed, and a failing case
# reported as found (its steps are few) rather than shrunk at length.
RUN = settings(max_examples=15, stateful_step_count=15, deadline=None, derandomize=True, database=None,
               phases=[Phase.explicit, Phase.generate],
               suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

# A longer search over other sequences, run only when asked for:
# KELVO_TWIN_SEED=<number> draws them from that seed, KELVO_TWIN_EXAMPLES of
# them (300 unless given) with twice the steps; a failing case is shrunk.
LONG_SEED = os.environ.get("KELVO_TWIN_SEED")
LONG_RUN = settings(RUN, max_examples=int(os.environ.get("KELVO_TWIN_EXAMPLES", 300)), stateful_step_count=30,
                    derandomize=False, phases=[Phase.explicit, Phase.generate, Phase.shrink])


@pytest.mark.slow
@pytest.mark.parametrize("cls", ELEMENT_CLASSES, ids=[cls.__name__ for cls in ELEMENT_CLASSES])
def test_an_element_behaves_as_its_plain_twin(cls):
    family = [cls] + SUBCLASSES_OF[cls]
    machine = type(f"{cls.__name__}AndTwin", (ElementAndTwin,), {"family": family})
    if LONG_SEED is not None:
        machine = seed(int(LONG_SEED))(machine)
    with fixed_clock():
        run_state_machine_as_test(machine, settings=RUN if LONG_SEED is None else LONG_RUN)
