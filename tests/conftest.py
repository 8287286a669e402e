"""Fixtures shared by every test area."""
import xml.etree.ElementTree as ET

import pytest


def snapshot(element):
    """What a failed setter must leave as it was: the element's XML and the
    printable forms of its fields (lists and mappings by content)."""
    parent = ET.Element("parent")
    element.generate_dom(parent)
    fields = {name: repr(value) for name, value in vars(element).items()}
    return ET.tostring(parent, encoding="unicode"), fields


@pytest.fixture
def fails_unchanged():
    """Asserts that `element.set_args(**fields)` raises `error` and changes nothing."""

    def check(element, fields, error):
        before = snapshot(element)
        with pytest.raises(error):
            element.set_args(**fields)
        assert snapshot(element) == before

    return check
