"""The indented report text, checked against the reference pipeline: the
element's tree as UTF-8 bytes with declaration (ElementTree.tostring), parsed
by minidom.parseString and printed by toprettyxml(indent="  ")."""

import logging
import random
import sys
import xml.dom.minidom as minidom
import xml.etree.ElementTree as ET

import pytest

from velmora.kelvo.infra import ErrorType
from velmora.kelvo.toplevel.kelvonode import KelvoNode, report_text

WRITER_LOGGER = "velmora.kelvo.toplevel.kelvonode"


class Node(KelvoNode):
    """A native element: the generic rendering of its attributes and fields."""

    def __init__(self, tag, attrs=None, **fields):
        self.tag = tag
        self.attrs = attrs
        self.__dict__.update(fields)


class Foreign(KelvoNode):
    """An element whose generate_dom is Python code: it appends ElementTree
    subtrees to its parent and may set the parent's text."""

    def __init__(self, *subtrees, parent_text=None):
        self.tag = "foreign"
        self.subtrees = subtrees
        self.parent_text = parent_text

    def generate_dom(self, parent):
        if self.parent_text is not None:
            parent.text = self.parent_text
        parent.extend(self.subtrees)


def append_text(parent, text):
    parent.text = (parent.text or "") + text


def tail_last(parent, tail):
    if len(parent):
        parent[-1].tail = tail


# What a Python generate_dom may do to the parent it is given, besides
# appending its own subtree: the reference writes the parent as it leaves it.
PARENT_TOUCHES = {
    "sets an attribute": lambda parent: parent.set("k", "v&1"),
    "extends the text": lambda parent: append_text(parent, " more"),
    "clears the text": lambda parent: setattr(parent, "text", None),
    "sets the last child's tail": lambda parent: tail_last(parent, "after"),
    "inserts a first child": lambda parent: parent.insert(0, E("first", text="1")),
    "reads the tag": lambda parent: parent.append(E("saw", text=parent.tag)),
    "sets the parent's tail": lambda parent: setattr(parent, "tail", "parent tail"),
    "sets the text after children": lambda parent: setattr(parent, "text", "late text"),
    "counts the children": lambda parent: parent.set("n", str(len(parent))),
}


class Meddler(KelvoNode):
    """A Python rendering that appends a subtree and touches its parent."""

    def __init__(self, touch, *subtrees):
        self.tag = "meddler"
        self.touch = touch
        self.subtrees = subtrees

    def generate_dom(self, parent):
        parent.extend(self.subtrees)
        self.touch(parent)


def E(tag, *children, attrib=None, text=None, tail=None):
    element = ET.Element(tag, attrib or {})
    element.text, element.tail = text, tail
    element.extend(children)
    return element


def chain(depth, leaf="leaf"):
    """`depth` nested <e> elements, the innermost holding `leaf`."""
    root = innermost = ET.Element("e")
    for _ in range(depth - 1):
        innermost = ET.SubElement(innermost, "e")
    innermost.text = leaf
    return root


# Python 3.13's minidom escaping: texts escape & < >, attribute values also
# the double quote, CR, LF and tab. Older minidom escapes both alike (a double
# quote in text as &quot;, attribute white space raw); there it writes
# attribute values through `_write_data` and texts through Text.writexml, so
# the reference gives each of those the 3.13 behaviour.
def _write_data_3_13(writer, text, attr):
    if not text:
        return
    text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    if attr:
        text = text.replace('"', "&quot;").replace("\r", "&#13;")
        text = text.replace("\n", "&#10;").replace("\t", "&#9;")
    writer.write(text)


def _text_writexml_3_13(self, writer, indent="", addindent="", newl=""):
    _write_data_3_13(writer, "%s%s%s" % (indent, self.data, newl), False)


@pytest.fixture
def reference(monkeypatch):
    if sys.version_info < (3, 13):
        monkeypatch.setattr(
            minidom, "_write_data", lambda writer, data: _write_data_3_13(writer, data, True)
        )
        monkeypatch.setattr(minidom.Text, "writexml", _text_writexml_3_13)

    def indented(element):
        holder = ET.Element("holder")
        element.generate_dom(holder)
        (root,) = holder
        document = ET.tostring(root, encoding="UTF-8", xml_declaration=True)
        return minidom.parseString(document).toprettyxml(indent="  ")

    return indented


ANCHORS = {
    "empty and text-only children": (
        Node("jobSummary", host="", debugProfile="0"),
        '<?xml version="1.0" ?>\n<jobSummary>\n  <host/>\n  <debugProfile>0</debugProfile>\n'
        "</jobSummary>\n",
    ),
    "text escaping keeps quotes": (
        Node("r", t="a&<>\"'"),
        '<?xml version="1.0" ?>\n<r>\n  <t>a&amp;&lt;&gt;"\'</t>\n</r>\n',
    ),
    "attribute escaping": (
        Node("r", {"v": "a&<>\"'\r\n\t"}),
        '<?xml version="1.0" ?>\n<r v="a&amp;&lt;&gt;&quot;\'&#13;&#10;&#9;"/>\n',
    ),
    "text beside children": (
        Foreign(E("a", E("b", tail="t2"), text="t1")),
        '<?xml version="1.0" ?>\n<a>\n  t1\n  <b/>\n  t2\n</a>\n',
    ),
}


@pytest.mark.parametrize("element, expected", ANCHORS.values(), ids=ANCHORS.keys())
def test_writes_the_indented_form(element, expected, reference):
    assert report_text(element) == expected == reference(element)


CASES = {
    "empty root": Node("report"),
    "empty text is no text": Node("report", status="", note=Foreign(E("n", text=""))),
    "inline texts": Node("report", status="passed", count=3),
    "white space only texts": Node("report", blank="  ", newline="\n", tab="\t"),
    "attribute order as given": Node("report", {"zeta": "1", "alpha": "2", "mid": "3"}),
    "line ends in texts": Node("r", t="1\r\n2\r3\n4\t5\r", u="\r\n"),
    "line ends in attributes": Node("r", {"v": "1\r\n2\r3\n4\t5 6", "w": "\r"}),
    "non-ascii": Node("r", {"v": "é中😀\x85\u2028"}, t="ü\U0010ffff\x7f\ufdd0", 中="x"),
    "nested native": Node(
        "r",
        child=Node("c", {"k": "v"}, leaf="x", inner=Node("i")),
        items=[Node("a"), Node("b", t="y")],
    ),
    "tails": Foreign(
        E("a", E("b", tail="after b"), E("c", tail="  "), E("d", tail=""), E("e"), text="t")
    ),
    "markup and line ends in tails": Foreign(E("a", E("b", tail="x\r\ny & <z>\"\n"))),
    "foreign beside native": Node(
        "r",
        first=Node("n", x="1"),
        foreign=Foreign(E("f1", tail="tail of f1"), E("f2", attrib={"k": "v&"}, text="t")),
        last=Node("m"),
    ),
    "foreign sets its parent's text": Node("r", foreign=Foreign(E("f"), parent_text="text")),
    "foreign root with a parent text": Foreign(E("a", E("b")), parent_text="dropped"),
    "foreign nesting": Foreign(chain(150)),
}


@pytest.mark.parametrize("element", CASES.values(), ids=CASES.keys())
def test_matches_the_reference(element, reference):
    assert report_text(element) == reference(element)


TAGS = ["report", "testcase", "step", "x"]
ALPHABET = "ab &<>\"'\r\n\t é中😀"


def random_text(rng):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(6)))


def random_attrs(rng):
    return {f"a{i}": random_text(rng) for i in range(rng.randrange(3))}


def random_etree(rng, depth, tags=TAGS, attrs=random_attrs):
    element = ET.Element(rng.choice(tags), attrs(rng))
    element.text = rng.choice([None, random_text(rng)])
    for _ in range(rng.randrange(4) if depth else 0):
        child = random_etree(rng, depth - 1, tags, attrs)
        child.tail = rng.choice([None, random_text(rng)])
        element.append(child)
    return element


def random_field(rng, depth):
    kind = rng.random()
    if depth == 0 or kind < 0.4:
        return random_text(rng)
    if kind < 0.7:
        return random_node(rng, depth - 1)
    if kind < 0.85:
        return [random_node(rng, depth - 1) for _ in range(rng.randrange(3))]
    subtrees = [random_etree(rng, 3) for _ in range(rng.randrange(3))]
    for subtree in subtrees:
        subtree.tail = rng.choice([None, random_text(rng)])
    return Foreign(*subtrees)


def random_node(rng, depth):
    fields = {f"f{i}": random_field(rng, depth) for i in range(rng.randrange(1, 6))}
    return Node(rng.choice(TAGS), random_attrs(rng), **fields)


@pytest.mark.parametrize("seed", range(20), ids=lambda seed: f"seed {seed}")
def test_random_trees_match_the_reference(seed, reference):
    tree = random_node(random.Random(seed), depth=4)
    assert report_text(tree) == reference(tree)


def test_deep_foreign_subtree_is_written_iteratively():
    depth = 3 * sys.getrecursionlimit()
    lines = (
        ['<?xml version="1.0" ?>']
        + ["  " * level + "<e>" for level in range(depth - 1)]
        + ["  " * (depth - 1) + "<e>leaf</e>"]
        + ["  " * level + "</e>" for level in reversed(range(depth - 1))]
    )
    assert report_text(Foreign(chain(depth))) == "\n".join(lines) + "\n"


FORBIDDEN = "\x00\x08\x0b\x0c\x1f\ud800\udfff\ufffe\uffff"


def tree_holding(chars):
    return Node(
        "r",
        {"v": f"a{chars}b"},
        t=chars,
        nested=Foreign(E("f", E("g", tail=chars), attrib={"k": chars}, text=chars)),
    )


def test_forbidden_characters_are_replaced_with_one_warning(caplog, reference):
    with caplog.at_level(logging.WARNING, logger=WRITER_LOGGER):
        text = report_text(tree_holding(FORBIDDEN))
        clean = tree_holding("\ufffd" * len(FORBIDDEN))
        assert text == reference(clean)
        assert len(caplog.records) == 1
        report_text(clean)
        assert len(caplog.records) == 1


REJECTED = {
    "text not a str": E("a", text=5),
    "attribute value not a str": E("a", attrib={"k": 5}),
    "tail not a str": E("a", E("b", tail=5)),
}


@pytest.mark.parametrize("subtree", REJECTED.values(), ids=REJECTED.keys())
def test_rejects_values_the_reference_rejects(subtree, reference):
    with pytest.raises(TypeError):
        reference(Foreign(subtree))
    with pytest.raises(TypeError, match="cannot serialize 5"):
        report_text(Foreign(subtree))


# Names are checked before anything is written: what no XML reader parses is
# refused with an error that names the element and the name.
BAD_NAMES = {
    "blank in a field name": (Node("r", **{"my field": "x"}), "'my field' (an element under <r>)"),
    "field name starting with a digit": (Node("r", **{"1x": "x"}), "'1x' (an element under <r>)"),
    "empty tag": (Node(""), "'' (the root element)"),
    "blank in an attribute name": (Node("r", {"a b": "1"}), "'a b' (an attribute of <r>)"),
    "forbidden character in a tag": (Node("r", t=Node("x\x00")), "an element under <r>"),
    "forbidden character in an attribute name": (Node("r", {"a\x01": "1"}), "attribute of <r>"),
    "lone surrogate in a tag": (Node("r", t=Node("a\ud800")), "an element under <r>"),
    "character outside the parser's name classes": (Node("a\U00010000"), "the root element"),
    "two colons": (Node("r", {"xmlns:a": "u"}, **{"a::b": "x"}), "'a::b'"),
    "unbound prefix": (Node("r", t=Node("p:x")), "no xmlns:p attribute"),
    "prefix out of scope": (Node("r", a=Node("a", {"xmlns:p": "u"}), b=Node("p:b")),
                            "no xmlns:p attribute"),
    "prefix undeclared": (Node("r", {"xmlns:p": ""}), "undeclares a prefix"),
    "blank in a namespace": (Node("r", {"xmlns": "a b"}), "blank"),
    "xmlns prefix declared": (Node("r", {"xmlns:xmlns": "u"}), "reserved prefix"),
    "one attribute twice": (Node("r", {"xmlns:p": "u", "xmlns:q": "u", "p:x": "1", "q:x": "2"}),
                            "one attribute twice"),
    "names that differ in forbidden characters only": (
        Node("r", {"a\x01": "1", "a\x02": "2"}), "attribute of <r>"),
    "ElementTree namespace name": (Foreign(E("{urn:x}t")), "{namespace}name '{urn:x}t'"),
    "ElementTree namespace attribute name": (Foreign(E("t", attrib={"{urn:x}a": "1"})),
                                             "{namespace}name '{urn:x}a'"),
}


@pytest.mark.parametrize("element, names", BAD_NAMES.values(), ids=BAD_NAMES.keys())
def test_names_no_reader_parses_are_refused(element, names):
    with pytest.raises(ValueError, match="cannot write") as refused:
        report_text(element)
    assert names in str(refused.value)


REFUSED_TAGS = {
    "no tag": (None, "without a tag"),
    "comment": (ET.Comment, "comment or processing instruction"),
    "processing instruction": (ET.PI, "comment or processing instruction"),
    "qualified name object": (ET.QName("urn:x", "t"), "QName"),
}


@pytest.mark.parametrize("tag, message", REFUSED_TAGS.values(), ids=REFUSED_TAGS.keys())
def test_elementtree_tags_that_are_no_names_are_refused(tag, message):
    subtree = E("a", E("b"))
    subtree[0].tag = tag
    with pytest.raises(TypeError, match=message) as refused:
        report_text(Foreign(subtree))
    assert "under <a>" in str(refused.value)


NAMESPACED = {
    "declarations first": Node("r", {"a": "1", "xmlns": "u", "b": "2", "xmlns:p": "v"}),
    "prefixed names in scope": Node("p:r", {"xmlns:p": "u", "p:a": "1", "xml:lang": "en"},
                                    c=Node("p:c", {"xmlns:q": "w", "q:a": "2"})),
    "one local name in two namespaces": Node("r", {"xmlns:p": "u", "xmlns:q": "w", "p:x": "1",
                                                   "q:x": "2", "x": "3"}),
    "xml prefix bound to its own namespace": Node(
        "r", {"xmlns:xml": "http://www.w3.org/XML/1998/namespace"}),
    "names beyond ascii": Node("é", {"中": "1", "aé·": "2"}, **{"ü-x.1": "t"}),
}


@pytest.mark.parametrize("element", NAMESPACED.values(), ids=NAMESPACED.keys())
def test_names_the_reader_parses_are_written_as_the_reference_writes_them(element, reference):
    assert report_text(element) == reference(element)


# Tag and attribute names as an adversarial caller would give them, and
# namespace values; with them, random trees of native elements and Python
# renderings that touch their parent.
GOOD_NAMES = ["a", "b-c.d", "_x", "é", "aé·", "ü", "xml:lang", "p:y"]
BAD_NAMES = ["x:y", "1x", "a b", "", ":a", "a:", "a::b", "x\x00", "·a", "a\U00010000"]
DECLARATIONS = ["xmlns", "xmlns:p"]
BAD_DECLARATIONS = ["xmlns:xmlns", "xmlns:xml"]
NAMESPACES = ["u", "v"]
BAD_NAMESPACES = ["", "a b", "http://www.w3.org/XML/1998/namespace"]


def sometimes_bad(rng, good, bad):
    """Mostly a good choice; now and then one that a reader refuses."""
    return rng.choice(bad if rng.random() < 0.02 else good)


def random_name(rng):
    return sometimes_bad(rng, GOOD_NAMES, BAD_NAMES)


def random_attrs_with_names(rng):
    attrs = {}
    for _ in range(rng.randrange(3)):
        if rng.random() < 0.3:
            name = sometimes_bad(rng, DECLARATIONS, BAD_DECLARATIONS)
            attrs[name] = sometimes_bad(rng, NAMESPACES, BAD_NAMESPACES)
        else:
            attrs[random_name(rng)] = random_text(rng)
    return attrs


def random_named_node(rng, depth):
    fields = {}
    for i in range(rng.randrange(1, 4)):
        kind = rng.random()
        if depth == 0 or kind < 0.4:
            fields[random_name(rng) if rng.random() < 0.3 else f"f{i}"] = random_text(rng)
        elif kind < 0.75:
            fields[f"f{i}"] = random_named_node(rng, depth - 1)
        else:
            subtree = random_etree(rng, 2, GOOD_NAMES, random_attrs_with_names)
            fields[f"f{i}"] = Meddler(rng.choice(list(PARENT_TOUCHES.values())), subtree)
    attrs = random_attrs_with_names(rng)
    if rng.random() < 0.4:
        attrs["xmlns:p"] = "u"  # most trees declare the prefix p high up
    return Node(random_name(rng), attrs, **fields)


def meddled_trees(touch):
    """Trees where a Python rendering's parent was opened by each kind of
    native rendering: generic fields and list items, an own shape, the root."""

    def meddler():
        return Meddler(touch, E("m", text="x"))

    error = ErrorType()
    error.logfile = meddler()
    return {
        "field after fields": Node("r", {"a": "1"}, first="1", inner=Node("i", x="2"),
                                   meddled=meddler(), last="3"),
        "list item": Node("r", items=[Node("a"), meddler(), Node("b")]),
        "own shape": Node("r", error=error),
        "nested twice": Node("r", outer=Node("o", one=meddler(), two=Node("t", m=meddler()))),
        "first child": Node("r", meddled=meddler()),
    }


def assert_written_as_the_reference(tree, reference, case):
    """The writer writes what the reference writes, and that parses; where the
    reference's parser refuses the document, the writer refuses it first."""
    try:
        expected = reference(tree)
    except Exception:
        with pytest.raises((ValueError, TypeError), match="cannot write"):
            report_text(tree)
        return
    text = report_text(tree)
    minidom.parseString(text.encode())
    assert text == expected, case


@pytest.mark.parametrize("touch", PARENT_TOUCHES.values(), ids=PARENT_TOUCHES.keys())
def test_python_rendering_that_touches_its_parent_is_written_as_the_reference(touch, reference):
    for name, tree in meddled_trees(touch).items():
        assert_written_as_the_reference(tree, reference, name)


def test_every_text_written_parses_and_matches_the_reference(reference):
    for seed in range(300):
        tree = random_named_node(random.Random(seed), depth=3)
        assert_written_as_the_reference(tree, reference, f"seed {seed}")
