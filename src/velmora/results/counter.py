"""Result counters: the nine counts of a run, their total and success rate."""

from velmora.kelvo._vocabularies import COUNTERS, KEYS, SUCCESSES

# COUNTERS: the counters, one per result value, in the order of the mapping
# view. KEYS: the names of the mapping view, the counters, then the derived
# values. SUCCESSES: the counters that count as a success. All three are the
# shared counter table's; the summary module checks at load that a new
# ResultCounter sets the counters in that order.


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


class ResultCounter:
    """The nine result counters, as plain fields.

    Item access and a mapping view (``dict(counter)``) give the counters and
    ``total`` and ``success_rate`` by name. ``weight`` is the share of the
    counter in a larger run; 1.0 unless its owner sets another.
    """

    def __init__(self):
        # The counters of COUNTERS, in its order, written out: a loop of
        # setattr calls costs a new counter several times as much.
        self.aborted = 0
        self.passed = 0
        self.passx = 0
        self.failed = 0
        self.blocked = 0
        self.skipped = 0
        self.errored = 0
        self.unknown = 0
        self.never_ran = 0
        self.weight = 1.0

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
