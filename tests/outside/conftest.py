"""Fixtures of the outside-class tests: rendering and unchanged-on-failure checks."""
import xml.etree.ElementTree as ET

import pytest


def render(element):
    """The one XML element that `element` appends under a parent."""
    parent = ET.Element("parent")
    assert element.generate_dom(parent) is None
    (rendered,) = parent
    return rendered


def text(element):
    return ET.tostring(render(element), encoding="unicode")


@pytest.fixture
def dom():
    return render


@pytest.fixture
def xml():
    return text


@pytest.fixture
def tags():
    return lambda element: [child.tag for child in render(element)]


@pytest.fixture
def fails_unchanged():
    """Asserts that `call(element)` raises `error` and leaves the element's XML
    and plain fields as they were."""

    def check(element, call, error):
        before = text(element), {name: repr(value) for name, value in vars(element).items()}
        with pytest.raises(error):
            call(element)
        assert (text(element), {n: repr(v) for n, v in vars(element).items()}) == before

    return check
