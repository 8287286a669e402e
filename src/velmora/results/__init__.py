"""Result values and counters of the product family."""

from velmora.results.counter import ResultCounter  # noqa: E402,F401
