"""Native state that Python code can reach: a native walk that Python code
drives again from inside its own step, a native table owned by an object
that a finalizer drops, a native module imported a second time, and a module
global that a test replaces. Each route answers as Python code would, and
none reads freed or moved memory. The crash-prone ones run in an interpreter
of their own, for on a build that keeps such a pointer the process crashes."""
from unittest import mock

import pytest

from test_native_loops import PRELUDE
from test_plain_elements import run_isolated
from velmora.kelvo import infra
from velmora.kelvo.testscript import coretrialoutcome, trialoutcome, trialsegment, trialstage
from velmora.kelvo.utils.paramchecker import ParamChecker

# The terminate walk of a client with three child clients, asked for its next
# step by the stack that the step pops (once per pop).
TERMINATE_WALK_REENTERED = """
from velmora.kelvo.tavdriver import ClientNode

asking = []
walk = None

class Stack(list):
    def pop(self, *index):
        if walk is not None and not asking:
            asking.append(True)
            outcome(lambda: next(walk))
            asking.clear()
        return list.pop(self, *index)

root = ClientNode("h", "0")
for number in range(1, 4):
    child = ClientNode("h", str(number))
    child.ctx_stack = Stack([f"c{number}"])
    root.add_child(child)
root.ctx_stack = Stack(["r"])
walk = root.terminate()
print([(node.pid, ctx) for node, ctx in walk])
print([node.terminated for node in [root, *root.children]])
"""

# A call read in process while the collector, run by the reader's own
# allocations, has a callback drop the driver's table of shared texts.
SHARED_TEXTS_DROPPED = """
import tempfile
import xmlrpc.client
from velmora.kelvo import tavdriver

driver = tavdriver.TavDriver(tempfile.mkdtemp(), "kelvo.log")
server = tavdriver.OrphanFreeSimpleXMLRPCServer(
    ("127.0.0.1", 0), requestHandler=tavdriver.RequestHandler, allow_none=True, logRequests=0)
server.register_instance(driver)
server.register_function(lambda *args: args, "same")
armed = []

def drop_table(phase, info):
    if armed and phase == "start":
        armed.clear()
        driver._shared_texts = None

values = [{f"name{number}": f"value{number}"} for number in range(200)]
body = xmlrpc.client.dumps((values,), "same").encode()
dispatch = server._marshaled_dispatch
gc.callbacks.append(drop_table)
gc.set_threshold(1)
armed.append(True)
reply = dispatch(body)
gc.set_threshold(700)
gc.callbacks.remove(drop_table)
print(driver._shared_texts, xmlrpc.client.loads(reply)[0][0] == [values])
server.server_close()
"""

# Elements made before their modules are imported a second time, used after.
MODULES_IMPORTED_AGAIN = """
import importlib
import sys
from velmora.kelvo.testscript.trialoutcome import TrialOutcome
from velmora.kelvo.testscript.trialsegment import TrialSegment
from velmora.kelvo.testscript.trialstage import TrialStage

section = TrialSegment("s")
section.trialstages.append(TrialStage("t"))
rendered = section.to_xml()
names = ["velmora.kelvo.toplevel.kelvonode", "velmora.kelvo.testscript.trialoutcome"]
first = [sys.modules.pop(name) for name in names]
again = [importlib.import_module(name) for name in names]
print([module is kept for module, kept in zip(again, first)])
print(section.to_xml() == rendered)
print(TrialOutcome("x").to_xml().startswith("<testcase>"))
"""

ROUTES = {
    "terminate-walk-driven-from-its-own-step": (
        TERMINATE_WALK_REENTERED,
        "raised ValueError\n" * 4 + "[('1', 'c1'), ('2', 'c2'), ('3', 'c3'), ('0', 'r')]\n"
        "[True, True, True, True]\n"),
    "shared-texts-dropped-by-a-collector-callback-while-a-call-is-read": (
        SHARED_TEXTS_DROPPED, "None True\n"),
    "native-modules-imported-again-after-leaving-sys-modules": (
        MODULES_IMPORTED_AGAIN, "[True, True]\nTrue\nTrue\n"),
}


@pytest.mark.parametrize("code, printed", ROUTES.values(), ids=ROUTES.keys())
def test_native_state_that_python_code_changes_is_neither_freed_nor_moved_under_a_reader(
        code, printed):
    assert run_isolated(PRELUDE + code) == printed


# Validation reads the module's ParamChecker at each call, as a method reads
# its module's globals: the module that defines the method is the one patched.
CHECKED_CALLS = {
    "testcase-set-args": (coretrialoutcome, lambda: trialoutcome.TrialOutcome("tc").set_args(
        name="n"), [[], ["name"]]),
    "testcase-add-subtest": (trialoutcome, lambda: trialoutcome.TrialOutcome("tc").add_subtest(
        subtcid="s"), [["subtcid"]]),
    "section-set-args": (trialsegment, lambda: trialsegment.TrialSegment("s").set_args(
        name="n"), [["name"]]),
    "step-add-step": (trialstage, lambda: trialstage.TrialStage("t").add_trialstage(
        id="i", name="n"), [["id", "name"], ["id", "name"]]),
    "log-file-constructor": (infra, lambda: infra.LogFile(filepath="p"), [["filepath"]]),
}


@pytest.mark.parametrize("module, call, asked", CHECKED_CALLS.values(), ids=CHECKED_CALLS.keys())
def test_validation_asks_the_checker_that_its_module_holds_at_the_call(module, call, asked):
    seen = []

    class Spy:
        @staticmethod
        def validate(table, **fields):
            seen.append(sorted(fields))
            return ParamChecker.validate(table, **fields)

    call()  # the checker of the module is read at each call, never kept
    with mock.patch.object(module, "ParamChecker", Spy):
        call()
    assert seen == asked
