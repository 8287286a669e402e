"""Fixtures of the element tests: rendering to text and a settable clock."""
import xml.etree.ElementTree as ET

import pytest

from velmora.kelvo.toplevel.kelvonode import KelvoNode


def render_xml(element, method="generate_dom"):
    """What `element` appends under a parent, as XML text."""
    parent = ET.Element("parent")
    assert getattr(element, method)(parent) is None
    return "".join(ET.tostring(child, encoding="unicode") for child in parent)


@pytest.fixture
def xml():
    return render_xml


@pytest.fixture
def clock(monkeypatch):
    """Makes `get_time` of the given modules answer from one list of times."""
    times = []

    def use(*modules):
        for module in modules:
            monkeypatch.setattr(module, "get_time", lambda: times.pop(0))
        return times

    return use


class Context(KelvoNode):
    """A context element holding the given fields."""

    def __init__(self, **fields):
        self.tag = "context"
        vars(self).update(fields)


@pytest.fixture
def context():
    return Context
