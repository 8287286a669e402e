"""Result counters: the nine counts of a run, their total and success rate."""

import inspect

from velmora.results._counters import COUNTERS, KEYS, SUCCESSES, counter_class

# COUNTERS: the counters, one per result value, in the order of the mapping
# view. KEYS: the names of the mapping view, the counters, then the derived
# values. SUCCESSES: the counters that count as a success. All three are the
# shared counter table's, whose rows make the fields of a new ResultCounter
# (counter_class).


class _NativeSignature:
    """The signature that inspect reads for a class whose constructor is the
    counter's own native one: no values. CPython 3.13's inspect cannot bind
    that native `__init__` descriptor to the class. A subclass that gives its
    own `__init__` gets None here, so that inspect reads that one's."""

    def __get__(self, instance, owner):
        if instance is None and owner.__init__ is ResultCounter.__init__:
            return inspect.Signature()
        return None


def _as_count(value):
    """A counter's value as a number.

    Counters are integers as a rule, but a client may store the text of a
    number, or none, in them; a value that is no number counts as 0, so that
    a summary can always be rendered.
    """
    if value is None:
        return 0
    try:
        return int(value)
    except (TypeError, ValueError):
        return 0


@counter_class  # its constructor: each counter at 0 in the table's order, then weight 1.0
class ResultCounter:
    """The nine result counters, as plain fields.

    Item access and a mapping view (``dict(counter)``) give the counters and
    ``total`` and ``success_rate`` by name. ``weight`` is the share of the
    counter in a larger run; 1.0 unless its owner sets another.
    """

    __signature__ = _NativeSignature()

    @property
    def total(self):
        """The sum of the nine counters."""
        return sum(_as_count(getattr(self, name)) for name in COUNTERS)

    @property
    def success_rate(self):
        """Passed and passx results in percent of all results; 0.0 when there are none."""
        total = self.total
        if not total:
            return 0.0
        return 100.0 * sum(_as_count(getattr(self, name)) for name in SUCCESSES) / total

    def keys(self):
        return list(KEYS)

    def __iter__(self):
        return iter(KEYS)

    def __getitem__(self, name):
        if name not in KEYS:
            raise KeyError(name)
        return getattr(self, name)
