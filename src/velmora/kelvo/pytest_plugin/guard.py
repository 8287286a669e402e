"""Hooks that never hurt the run: a fault of the reporting becomes a note
for DIR/INCOMPLETE, never an exception out of a hook, only the process
that configured the plugin reports (a child forked by a test ends nothing),
and a Ctrl-C while the reporting ends cuts its waits short.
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

    def give_up(self, fault):
        """A Ctrl-C cut the reporting short: nothing more is waited for."""
        self.note(fault)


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


def gives_way(hook):
    """An end hook of an `Owned` plugin whose waits a Ctrl-C cuts short: the
    reporting is given up and named as a fault, and pytest goes on to its
    own junitxml, summary and exit status as it would without the plugin."""
    @functools.wraps(hook)
    def hook_giving_way(plugin, *args, **named):
        try:
            return hook(plugin, *args, **named)
        except KeyboardInterrupt:
            plugin.give_up(f"{hook.__name__}: interrupted (Ctrl-C) while the reporting ended")
            return None
    return hook_giving_way
