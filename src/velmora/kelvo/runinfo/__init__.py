"""Report elements: runinfo. `RunInfo` is the run information of every
execution context that records what happened while it ran."""
from functools import partial

from velmora.kelvo.infoelement import InfoElement, made, plans_nothing_unasked
from velmora.kelvo.infra import ErrorType, Pause
from velmora.kelvo.runinfo.abort import Abort
from velmora.kelvo.runinfo.customentry import CustomEntry
from velmora.kelvo.toplevel.plainroster import PlainRoster


class Entries(tuple):
    """What a run information recorded of one kind, in arrival order: a
    read-only view, made at each read. A change through it is refused with
    an error that says how to add an entry; a copy or a pickle of it is a
    plain tuple."""

    __slots__ = ()
    adding = ""  # how an entry of the view's kind is added

    def __reduce__(self):
        return tuple, (tuple(self),)

    def _refuse(self, *args, **kwargs):
        raise TypeError(f"the {type(self).__name__} of a run information are read-only:"
                        f" add one with {self.adding}")

    append = extend = insert = remove = pop = clear = sort = reverse = _refuse
    __setitem__ = __delitem__ = __iadd__ = __imul__ = _refuse


# Each kind of entry in the order the report writes the kinds: its view, the
# request keys that add one, and the element class of an entry; none for a
# text, which the kind's roster holds and writes under the first key as tag.
_KINDS = (
    ("comments", ("comment",), None),
    ("diags", ("diag",), None),
    ("errors", ("error",), ErrorType),
    ("customentries", ("customEntry", "customentry"), CustomEntry),
    ("aborts", ("abort",), Abort),
    ("pauses", ("pause",), Pause),
)
_VIEW_RANKS = {view: rank for rank, (view, _, _) in enumerate(_KINDS)}
# The rank of an entry by its class, or of a roster by its tag.
_RANKS = {keys[0] if cls is None else cls: rank for rank, (_, keys, cls) in enumerate(_KINDS)}
_VIEWS = {view: type(view, (Entries,), {"__slots__": (), "__module__": __name__,
                                        "adding": f"set_args({keys[0]}=...)"})
          for view, keys, _ in _KINDS}


def _rank(entry):
    """The position of an entry's kind in the report; past every kind for
    anything that a run information does not make."""
    key = entry.tag if type(entry) is PlainRoster else type(entry)
    return _RANKS.get(key, len(_KINDS))


def _view(name):
    def read(self):
        return self._recorded(name)

    def refuse(self, *value):
        raise AttributeError(f"'{name}' of a run information is a read-only view:"
                             f" add an entry with {_VIEWS[name].adding}")

    return property(read, refuse, refuse, f"The {name} recorded, in arrival order (read-only).")


class RunInfo(InfoElement):
    """What happened while a context ran: comments, diagnostics, errors,
    custom entries, aborts and pauses, each in arrival order.

    `set_args` takes "comment" and "diag" (texts), "error", "customEntry" (or
    "customentry"), "abort" and "pause" (sub-structs, each kept as a new entry
    element) and "unpause" (an integer or a text: ends the latest pause that is
    still open); it ignores every other name. Each kind reads back through its
    view (`comments`, `diags`, `errors`, `customentries`, `aborts`, `pauses`).

    Every context holds one and most record nothing, so the entries are kept
    in one list, made with the first entry and ordered as the report writes
    them: the comments' and the diagnostics' rosters first, then the entry
    elements grouped by kind, each kind in arrival order.
    """

    tag = "runinfo"
    children = ["_entries"]
    _entries = None
    args_table = (
        ("abort", 0, dict),
        ("comment", 0, str),
        ("diag", 0, str),
        ("error", 0, dict),
        ("customEntry", 0, dict),
        ("customentry", 0, dict),
        ("pause", 0, dict),
        ("unpause", 0, [int, str]),
    )

    comments = _view("comments")
    diags = _view("diags")
    errors = _view("errors")
    customentries = _view("customentries")
    aborts = _view("aborts")
    pauses = _view("pauses")

    def _recorded(self, name):
        """The entries of the kind that the view `name` reads, in arrival order."""
        rank = _VIEW_RANKS[name]
        entries = [entry for entry in self._entries or () if _rank(entry) == rank]
        if entries and type(entries[0]) is PlainRoster:
            entries = entries[0].items
        return _VIEWS[name](entries)

    @plans_nothing_unasked
    def _updates(self, fields):
        updates = []
        for _, keys, cls in _KINDS:
            for key in keys:
                if key not in fields:
                    continue
                if cls is None:
                    updates.append(partial(self._add_text, key, fields[key]))
                else:
                    updates.append(partial(self._add, made(cls, fields[key], key)))
        if "unpause" in fields:
            updates.append(self._end_latest_pause)
        return updates

    def _add(self, entry):
        """Inserts `entry` after every entry of its kind and of the kinds
        written before it."""
        entries = self._entry_list()
        rank, at = _rank(entry), len(entries)
        while at and _rank(entries[at - 1]) > rank:
            at -= 1
        entries.insert(at, entry)

    def _add_text(self, tag, text):
        roster = self._roster(tag)
        if roster is None:
            roster = PlainRoster(tag)
            self._add(roster)
        roster.append(text)

    def _roster(self, tag):
        for entry in self._entries or ():
            if type(entry) is PlainRoster and entry.tag == tag:
                return entry
        return None

    def _entry_list(self):
        if self._entries is None:
            self._entries = []
        return self._entries

    def _end_latest_pause(self):
        for entry in reversed(self._entries or ()):
            if type(entry) is Pause and not entry.isstopped():
                entry.stop()
                return
