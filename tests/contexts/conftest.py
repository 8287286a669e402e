"""Fixtures of the context-element tests: a fixed clock and a stand-in that
records the fields it is handed."""
import datetime as dt
import itertools

import pytest

from velmora.kelvo import clean, handlers
from velmora.kelvo.testscript import sharedpart, trialsegment, trialstage

START = dt.datetime(2024, 5, 1, 10, 0, 0, 250000)
STOP = dt.datetime(2024, 5, 1, 10, 0, 7, 900000)


@pytest.fixture
def clock(monkeypatch):
    """Every context constructor reads the clock twice: START, then STOP."""
    readings = itertools.cycle([START, STOP])
    for module in (clean, handlers, sharedpart, trialsegment, trialstage):
        monkeypatch.setattr(module, "get_time", lambda: next(readings))


class FieldsRecorder:
    """Stands in for an element that another one hands fields to, and
    records the fields of each set_args call."""

    def __init__(self):
        self.calls = []

    def set_args(self, **fields):
        self.calls.append(fields)


@pytest.fixture
def recorder():
    """A stand-in whose set_args records the fields of each call (`calls`)."""
    return FieldsRecorder()
