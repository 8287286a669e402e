"""The element classes are real Python classes whose methods are C++."""
import contextlib
import importlib.machinery
import itertools
import sys
import xml.etree.ElementTree as ET
import xmlrpc.client

import pytest

from velmora.kelvo.exceptions import kelvo_faults, support_faults
from velmora.kelvo.toplevel import decorators, kelvonode, plainroster
from velmora.kelvo.toplevel.decorators import log_it
from velmora.kelvo.toplevel.kelvonode import KelvoNode
from velmora.kelvo.utils import paramchecker
from velmora.kelvo import template
from velmora.kelvo.infra import LogFile
from velmora.kelvo import testscript
from velmora.kelvo.testscript.trialoutcome import TrialOutcome

MODULES = [kelvonode, decorators, plainroster, kelvo_faults, support_faults, paramchecker, template]


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_each_module_is_an_extension_module(module):
    assert isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader)


class Counter:
    """A plain Python class used as a second base."""

    def __init__(self):
        self.hits = 0

    def hit(self):
        self.hits += 1


class Node(KelvoNode):
    tag = "classtag"

    def __init__(self):
        self.name = "n"


class TwoBases(KelvoNode, Counter):
    def __init__(self):
        self.tag = "two"
        Counter.__init__(self)


def test_subclass_without_base_constructor_answers_every_base_operation(tmp_path):
    node = Node()
    node.start()
    node.stop()
    node.set_parent(Node())
    root = ET.Element("root")
    node.generate_dom(root)
    assert ET.tostring(root) == b"<root><classtag><name>n</name></classtag></root>"
    assert (node.get_attrs(), node.isstarted(), node.isstopped()) == (None, True, True)
    assert (node.get_logfile(), node.get_logfilepath(), repr(node)) == (None, "", "Node")


def test_instance_field_hides_class_default():
    node = Node()
    assert node.get_tag() == "classtag"
    node.tag = "own"
    assert node.get_tag() == "own"
    assert Node.tag == "classtag" and KelvoNode.tag == "notag"


def test_cpp_functions_bind_like_python_methods():
    node = Node()
    bound = node.get_tag
    assert bound.__self__ is node and bound() == "classtag"
    assert KelvoNode.get_tag(node) == "classtag"
    assert "get_tag" in KelvoNode.__dict__ and "get_tag" not in Node.__dict__


def test_class_with_a_second_python_base():
    node = TwoBases()
    node.hit()
    parent = ET.Element("p")
    node.generate_dom(parent)
    assert isinstance(node, KelvoNode) and isinstance(node, Counter)
    assert ET.tostring(parent) == b"<p><two><hits>1</hits></two></p>"


def test_faults_are_xmlrpc_faults():
    assert issubclass(kelvo_faults.KelvoError, xmlrpc.client.Fault)
    assert issubclass(kelvo_faults.InvalidOperationError, kelvo_faults.KelvoError)


@pytest.mark.parametrize("cls, module", [
    (support_faults.MissingArgError, "velmora.kelvo.exceptions.support_faults"),
    (kelvo_faults.TestcaseNotFound, "velmora.kelvo.exceptions.kelvo_faults"),
    (KelvoNode, "velmora.kelvo.toplevel.kelvonode"),
    (paramchecker.ParamChecker, "velmora.kelvo.utils.paramchecker"),
], ids=lambda v: getattr(v, "__name__", v))
def test_classes_carry_their_module_path(cls, module):
    assert cls.__module__ == module


def test_log_it_keeps_name_docstring_and_binding():
    class Driver:
        @log_it
        def request(self, value):
            """Serves one request."""
            return (self, value)

    driver = Driver()
    assert Driver.request.__name__ == "request"
    assert Driver.request.__doc__ == "Serves one request."
    assert Driver.request.__qualname__.endswith("Driver.request")
    assert driver.request(3) == (driver, 3)


def logged_function(**named):
    return named


# Callables that take named values from callers, each called with `named`.
TAKE_NAMED = {
    "testcase": lambda named: TrialOutcome("tc", **named),
    "add_testcase": lambda named: testscript.TestScript().add_testcase(tcid="tc", **named),
    "log file": lambda named: LogFile("logfile", **named),
    "roster": lambda named: plainroster.PlainRoster("tag", **named),
    "log_it": lambda named: log_it(logged_function)(**named),
    "error": lambda named: support_faults.MissingArgError("arg", **named),
    "fault": lambda named: kelvo_faults.TestcaseNotFound("tc", **named),
}
names = itertools.count()


@pytest.mark.parametrize("call", TAKE_NAMED.values(), ids=TAKE_NAMED)
def test_named_values_are_never_interned(call):
    """The interpreter keeps an interned text for good on some versions, so a
    name that a client sent must never be interned on its way."""
    name = f"name_{next(names)}_sent"
    with contextlib.suppress(TypeError):  # an error may refuse the name
        call({name: 1})
    assert sys.intern("".join(name)) is not name
