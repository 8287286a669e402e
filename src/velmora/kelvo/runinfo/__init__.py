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
        self.comments = PlainRoster("comment")
        self.diags = PlainRoster("diag")
        self.errors = []
        self.customentries = []
        self.aborts = []
        self.pauses = []

    def _updates(self, fields):
        updates = []
        if "comment" in fields:
            updates.append(partial(self._append, "comments", fields["comment"]))
        if "diag" in fields:
            updates.append(partial(self._append, "diags", fields["diag"]))
        for key, field, module, name in _ENTRIES:
            if key in fields:
                entry = made(_entry_class(module, name), fields[key], key)
                updates.append(partial(self._append, field, entry))
        if "unpause" in fields:
            updates.append(self._end_latest_pause)
        return updates

    def _append(self, field, value):
        getattr(self, field).append(value)

    def _end_latest_pause(self):
        for pause in reversed(self.pauses):
            if not pause.isstopped():
                pause.stop()
                return

