"""Result values and counters of the product family.

The result values `Passed`, `Skipped`, `Blocked`, `Failed`, `Errored` and
`Aborted` roll up by addition: the sum of two values is the worse of the two,
in that order from best to worst. An aborted run says least about the tested
item, an errored one means the test itself broke, a failed one that the item
did not do what it should; blocked and skipped items were not tested. The
values never change; their text form is the upper-case name ("FAILED").
"""

__all__ = ["Result", "RESULT_VALUES", "Passed", "Skipped", "Blocked", "Failed", "Errored",
           "Aborted", "ResultCounter"]


class Result:
    """One result value; `a + b` is the worse of `a` and `b`."""

    __slots__ = ("_name", "_rank")

    def __init__(self, name, rank):
        object.__setattr__(self, "_name", name)
        object.__setattr__(self, "_rank", rank)

    def __setattr__(self, name, value):
        raise AttributeError(f"result values are constant; cannot set {name!r}")

    def __add__(self, other):
        if not isinstance(other, Result):
            return NotImplemented
        return other if other._rank > self._rank else self

    def __str__(self):
        return self._name.upper()

    def __repr__(self):
        return self._name


# The result values, the one table of their names: from best to worst, so
# that the place decides what a sum is, and an overall result starts from the
# first. The report server's log view reads it at load.
RESULT_VALUES = tuple(Result(name, rank) for rank, name in enumerate(
    ("Passed", "Skipped", "Blocked", "Failed", "Errored", "Aborted")))
Passed, Skipped, Blocked, Failed, Errored, Aborted = RESULT_VALUES

from velmora.results.counter import ResultCounter  # noqa: E402
