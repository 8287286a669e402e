"""Hooks that never hurt the run: a fault of the reporting becomes a note
for DIR/INCOMPLETE, never an exception out of a hook, and only the process
that configured the plugin reports (a child forked by a test ends nothing).
"""
import functools
import os

# Kept at import: a test may replace what the module offers.
_getpid = os.getpid


class Owned:
    """What the hooks of one process share: the process that owns them and
    the faults noted so far."""

    def __init__(self):
        self.pid = _getpid()
        self.faults = []

    def note(self, fault):
        if fault:
            self.faults.append(fault)

    def in_owner(self):
        return _getpid() == self.pid


def guarded(hook):
    """The hook of an `Owned` plugin, run only in its owner, any fault of it
    noted instead of raised."""
    @functools.wraps(hook)
    def guarded_hook(plugin, *args, **named):
        if not plugin.in_owner():
            return None
        try:
            return hook(plugin, *args, **named)
        except Exception as error:  # any fault of the reporting, never of a test
            plugin.note(f"{hook.__name__}: {type(error).__name__}: {error}")
            return None
    return guarded_hook
