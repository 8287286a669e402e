"""Fixtures of the outside-class tests: rendering and unchanged-on-failure checks."""
import xml.etree.ElementTree as ET

import pytest


@pytest.fixture
def xml(dom):
    """`xml(element)`: the text of the one XML element that `element` appends
    under a parent."""
    return lambda element: ET.tostring(dom(element), encoding="unicode")


@pytest.fixture
def fails_unchanged(xml):
    """Asserts that `call(element)` raises `error` and leaves the element's XML
    and plain fields as they were."""

    def check(element, call, error):
        before = xml(element), {name: repr(value) for name, value in vars(element).items()}
        with pytest.raises(error):
            call(element)
        assert (xml(element), {n: repr(v) for n, v in vars(element).items()}) == before

    return check
