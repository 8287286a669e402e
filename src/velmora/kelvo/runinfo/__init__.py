"""Report elements: runinfo. `RunInfo` is the run information of every
execution context that records what happened while it ran."""
from functools import partial

from velmora.kelvo.infoelement import InfoElement, field, key, made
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


def _entry_kind(view, entry_class=None):
    """What `set_args` does with the key of one kind of entry: a text is added
    to the kind's roster (tagged with the key), a sub-struct becomes a new
    `entry_class` element; both read back through the view `view`."""
    if entry_class is None:
        def apply(element, name, value):
            return partial(element._add_text, name, value)
    else:
        def apply(element, name, value):
            return partial(element._add, made(entry_class, value, name))
    apply.view, apply.entry_class = view, entry_class
    return apply


def _ends_latest_pause(element, name, value):
    return element._end_latest_pause


_CUSTOM_ENTRY = _entry_kind("customentries", CustomEntry)


def _rank(entry):
    """The position of an entry's kind in the report; past every kind for
    anything that a run information does not make."""
    kind = entry.tag if type(entry) is PlainRoster else type(entry)
    return _RANKS.get(kind, len(_KINDS))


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
    # The keys of the run information, in the order the report writes their
    # kinds (and `set_args` checks them, an abort first).
    _rows = (
        field("_entries"),
        key("comment", str, _entry_kind("comments")),
        key("diag", str, _entry_kind("diags")),
        key("error", dict, _entry_kind("errors", ErrorType)),
        key("customEntry", dict, _CUSTOM_ENTRY),
        key("customentry", dict, _CUSTOM_ENTRY),
        key("abort", dict, _entry_kind("aborts", Abort), check=-1),
        key("pause", dict, _entry_kind("pauses", Pause)),
        key("unpause", [int, str], _ends_latest_pause),
    )

    def _recorded(self, name):
        """The entries of the kind that the view `name` reads, in arrival order."""
        rank = _VIEW_RANKS[name]
        entries = [entry for entry in self._entries or () if _rank(entry) == rank]
        if entries and type(entries[0]) is PlainRoster:
            entries = entries[0].items
        return _VIEWS[name](entries)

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


def _kinds(rows):
    """Each kind of entry in the order the report writes the kinds: its view,
    the request keys that add one, and the element class of an entry; none
    for a text, which the kind's roster holds and writes under the first key
    as tag."""
    keys, classes = {}, {}
    for row in rows:
        if hasattr(row.apply, "view"):
            keys.setdefault(row.apply.view, []).append(row.name)
            classes[row.apply.view] = row.apply.entry_class
    return tuple((view, tuple(names), classes[view]) for view, names in keys.items())


_KINDS = _kinds(RunInfo._rows)
_VIEW_RANKS = {view: rank for rank, (view, _, _) in enumerate(_KINDS)}
# The rank of an entry by its class, or of a roster by its tag.
_RANKS = {keys[0] if cls is None else cls: rank for rank, (_, keys, cls) in enumerate(_KINDS)}
_VIEWS = {view: type(view, (Entries,), {"__slots__": (), "__module__": __name__,
                                        "adding": f"set_args({keys[0]}=...)"})
          for view, keys, _ in _KINDS}
for _view_name in _VIEWS:
    setattr(RunInfo, _view_name, _view(_view_name))
