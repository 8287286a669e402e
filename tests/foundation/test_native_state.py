"""Native state that Python code can reach: a native walk that Python code
drives again from inside its own step, a native table owned by an object
that a finalizer drops, a native module imported a second time or in a
subinterpreter, a call's own state, an info constructor that its class drops
while it runs, the classes that a lookup walks, a cycle
through a native object, and a module global that a test replaces. Each
route answers as Python code would, and none reads freed or moved memory. The crash-prone ones run in an interpreter
of their own, for on a build that keeps such a pointer the process crashes."""
import pathlib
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

# A job of one test script in a driver of this process, and its testcases.
JOB = """
import pathlib
import tempfile
from velmora.kelvo.tavdriver import TavDriver

folder = pathlib.Path(tempfile.mkdtemp())
driver = TavDriver(str(folder / "logs"), "kelvo.log")
driver.register_client("h", "1", "nohost", "0")

def call(request, **values):
    return getattr(driver, request)(dict(clienthost="h", pid="1", **values))

log = folder / "script.log"
log.write_text("script log\\n")
call("start_testsuite", name="job1", submitter="t", user="t", archivefile="a.zip")
call("start_batchrun")
call("start_testscript", logfilepath=str(log), taskid="task1")

def start_and_stop(tcid):
    call("start_testcase", logfilepath=str(log), tcid=tcid, name="n", xref={"file": "f", "line": 3},
         unpause=1)
    call("stop_testcase", logfilepath=str(log))

def testcases():
    return len(driver._get_current_context("h", "1").testcases)

start_and_stop("tc")
# What the checks of a call read, found as any caller can find it: dicts that
# hold native state under a key of the package's own, and lists of table rows.
states = [found for found in gc.get_objects() if type(found) is dict and any(
    type(key) is str and key.startswith("kelvo.") for key in found)]
tables = [(rows, list(rows)) for rows in gc.get_objects()
          if type(rows) is list and rows and all(
              type(row) is tuple and len(row) > 2 and type(row[0]) is str for row in rows)]
"""

# Testcases started while the collector runs at every other allocation: from
# the n-th collection of the n-th start on, each runs `act`, and every
# collection of the starts of odd number makes an object, so that the
# collections of one of them fall on each allocation of the checks.
AT_EACH_COLLECTION = """
collections, made = [], []

def at_collection(phase, info):
    if phase == "stop" and collections and collections[1]:
        made.append([])
    if phase == "start" and collections:
        collections[0] -= 1
        if collections[0] <= 0:
            act()

gc.callbacks.append(at_collection)
for at in range(1, 80):
    for rows, kept in tables:
        rows[:] = [tuple(list(row)) for row in kept]  # rows that only the table holds
    collections[:] = [at // 2, at % 2]
    gc.set_threshold(1)
    start_and_stop(f"tc{at}")
    gc.set_threshold(700)
    collections.clear()
    made.clear()
gc.callbacks.remove(at_collection)
print(testcases())
"""

CALL_STATE_DROPPED = JOB + """
print(len(states))  # a call keeps no state where Python code finds it

def act():
    for state in states:
        for key in [key for key in state if key.startswith("kelvo.")]:
            del state[key]
""" + AT_EACH_COLLECTION

TABLE_ROWS_DROPPED = JOB + """
def act():
    for rows, kept in tables:
        del rows[:]
""" + AT_EACH_COLLECTION

# An element's attribute hook that replaces a call's native state with
# another capsule while the call runs.
CALL_STATE_REPLACED = JOB + """
import datetime
from velmora.kelvo.initinfo import InitInfo

def replacing(self, name, value):
    for state in states:
        for key in [key for key in state if key.startswith("kelvo.")]:
            state[key] = datetime.datetime_CAPI
    object.__setattr__(self, name, value)

InitInfo.__setattr__ = replacing
outcome(lambda: start_and_stop("tc2"))
print(testcases())
"""

# An info element's attribute hook that drops its class's constructor and
# rows, then collects and allocates, while the constructor stores constants,
# made at run time, and a parameter, which its plan and the call hold.
CONSTRUCTOR_DROPPED = """
from velmora.kelvo.infoelement import InfoElement, Parameter, fresh_field, instance_field

class Made(InfoElement):
    _init_parameters = (("given", None),)
    _rows = (instance_field("first", int("7" * 31)), fresh_field("given", Parameter("given")),
             instance_field("last", int("8" * 41)))

def dropping(self, name, value):
    if "__init__" in vars(Made):
        del Made.__init__, Made._rows
        gc.collect()
        reused = [int("6" * 31) for number in range(1000)]
    object.__setattr__(self, name, value)

Made.__setattr__ = dropping
print(vars(Made("9" * 30 + "given")))
"""

# A class-dict key whose comparison, run by the lookup of the members that a
# class runs, gives the class other bases and so frees its order of classes.
BASES_REASSIGNED_BY_A_LOOKUP = """
from velmora.kelvo import _rowengine
from velmora.kelvo.testscript.trialstage import TrialStage

armed, reused = [], []

class Key(str):
    def __hash__(self):
        return hash("_members")

    def __eq__(self, other):
        if armed:
            armed.clear()
            size = len(Leaf.__mro__)
            Leaf.__bases__ = (Other,)
            reused.extend(tuple(range(number, number + size)) for number in range(100))
        return False

Mid = type("Mid", (TrialStage,), {Key("_elsewhere"): 1})

class Other(TrialStage):
    pass

class Leaf(Mid):
    pass

step = Leaf("t")
for number in range(3):
    armed.append(True)
    outcome(lambda: _rowengine.planned(step, {"name": "n"}) is not None)
    Leaf.__bases__ = (Mid,)
print([cls.__name__ for cls in Leaf.__mro__[:3]])
"""

# A legacy subinterpreter that imports the package and ends, after or before
# the main interpreter imports it: refused, as the README says.
README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
SUBINTERPRETER_REFUSAL = " ".join(README.read_text(encoding="utf-8").split()).split(
    "It runs in the main interpreter only.", 1)[1].split('ImportError ("', 1)[1].split('")', 1)[0]
SUBINTERPRETER = """
import _testcapi

INSIDE = '''
try:
    import velmora.kelvo.testscript.trialstage
    print("imported", flush=True)
except ImportError as error:
    print("refused:", str(error).split(": ", 1)[1], flush=True)
'''
{main_first}
_testcapi.run_in_subinterp(INSIDE)
from velmora.kelvo import _rowengine
from velmora.kelvo.testscript.trialstage import TrialStage
from velmora.kelvo.tavdriver import ClientNode
step = TrialStage("t")
step.set_args(name="n")
print(step.name, _rowengine.members is not None, list(ClientNode("h", "0").terminate()), flush=True)
"""

# A terminate walk whose root's context stack holds the walk.
TERMINATE_WALK_IN_A_CYCLE = """
import weakref
from velmora.kelvo.tavdriver import ClientNode

root = ClientNode("h", "0")
walk = root.terminate()
root.ctx_stack.append(walk)
alive = weakref.ref(root)
del root, walk
gc.collect()
print(alive() is None)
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
    "call-state-dropped-by-a-collector-callback-during-a-start": (CALL_STATE_DROPPED, "0\n80\n"),
    "table-rows-dropped-by-a-collector-callback-during-a-start": (TABLE_ROWS_DROPPED, "80\n"),
    "call-state-replaced-by-an-attribute-hook-during-a-start": (
        CALL_STATE_REPLACED, "returned None\n2\n"),
    "info-constructor-dropped-by-an-attribute-hook-during-its-call": (
        CONSTRUCTOR_DROPPED, str({"first": int("7" * 31), "given": "9" * 30 + "given",
                                  "last": int("8" * 41)}) + "\n"),
    "bases-reassigned-by-a-class-dict-key-during-a-members-lookup": (
        BASES_REASSIGNED_BY_A_LOOKUP, "returned True\n" * 3 + "['Leaf', 'Mid', 'TrialStage']\n"),
    "subinterpreter-imports-after-the-main-interpreter": (
        SUBINTERPRETER.replace("{main_first}", "import velmora.kelvo.testscript.trialstage"),
        f"refused: {SUBINTERPRETER_REFUSAL}\nn True []\n"),
    "subinterpreter-imports-before-the-main-interpreter": (
        SUBINTERPRETER.replace("{main_first}", ""), f"refused: {SUBINTERPRETER_REFUSAL}\nn True []\n"),
    "terminate-walk-in-a-cycle-through-its-root": (TERMINATE_WALK_IN_A_CYCLE, "True\n"),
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
