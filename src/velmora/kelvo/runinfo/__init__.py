"""Report elements: runinfo. `RunInfo` is the run information of every
execution context that records what happened while it ran."""
from functools import partial

from velmora.kelvo.infoelement import InfoElement, made
from velmora.kelvo.toplevel.plainroster import PlainRoster

# The entry kinds: request key, field that lists them, element module and class.
_ENTRIES = (
    ("error", "errors", "velmora.kelvo.infra", "ErrorType"),
    ("customEntry", "customentries", "velmora.kelvo.runinfo.customentry", "CustomEntry"),
    ("customentry", "customentries", "velmora.kelvo.runinfo.customentry", "CustomEntry"),
    ("abort", "aborts", "velmora.kelvo.runinfo.abort", "Abort"),
    ("pause", "pauses", "velmora.kelvo.infra", "Pause"),
)

_ROSTER_TAGS = {"comments": "comment", "diags": "diag"}
_ENTRY_LISTS = {field for _, field, _, _ in _ENTRIES}


def _entry_class(module, name):
    from importlib import import_module

    return getattr(import_module(module), name)


class RunInfo(InfoElement):
    """What happened while a context ran: comments, diagnostics, errors,
    custom entries, aborts and pauses, each in arrival order.

    `set_args` takes "comment" and "diag" (texts), "error", "customEntry" (or
    "customentry"), "abort" and "pause" (sub-structs, each kept as a new entry
    element) and "unpause" (an integer or a text: ends the latest pause that is
    still open); it ignores every other name.
    """

    children = ["comments", "diags", "errors", "customentries", "aborts", "pauses"]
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

    def __init__(self):
        self.tag = "runinfo"

    def __getattr__(self, name):
        # Each list is made when it is first read or added to: most contexts
        # record no run information, and a job holds tens of thousands.
        if name in _ROSTER_TAGS:
            value = PlainRoster(_ROSTER_TAGS[name])
        elif name in _ENTRY_LISTS:
            value = []
        else:
            raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}'")
        setattr(self, name, value)
        return value

    def get_children(self):
        """The child fields made so far, in `children` order: one not made yet
        is empty and writes nothing."""
        fields = vars(self)
        return [name for name in self.children if name in fields]

    def _updates(self, fields):
        updates = []
        if "comment" in fields:
            updates.append(partial(self._add, "comments", fields["comment"]))
        if "diag" in fields:
            updates.append(partial(self._add, "diags", fields["diag"]))
        for key, field, module, name in _ENTRIES:
            if key in fields:
                entry = made(_entry_class(module, name), fields[key], key)
                updates.append(partial(self._add, field, entry))
        if "unpause" in fields:
            updates.append(self._end_latest_pause)
        return updates

    def _add(self, field, value):
        getattr(self, field).append(value)

    def _end_latest_pause(self):
        for pause in reversed(self.pauses):
            if not pause.isstopped():
                pause.stop()
                return
