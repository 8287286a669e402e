"""Fixtures of the context-element tests: a fixed clock and rendering helpers."""
import datetime as dt
import itertools
import xml.etree.ElementTree as ET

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


def render(element):
    """The one XML element that `element` appends under a parent."""
    parent = ET.Element("parent")
    assert element.generate_dom(parent) is None
    (rendered,) = parent
    return rendered


@pytest.fixture
def dom():
    return render


@pytest.fixture
def tags():
    """The tags of the children of an element's XML, in order."""
    return lambda element: [child.tag for child in render(element)]
