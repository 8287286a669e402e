"""Native loops over Python lists and dicts meet Python code that changes
the container being read (a `__class__` property, a key's hash or
comparison, a text conversion): each route answers as a plain object
would, and none reads a freed item. Every case runs in an interpreter of
its own, for on a build that keeps a borrowed item the process crashes."""
import pytest

from test_plain_elements import run_isolated

# Prints what `action()` gives, or the type of the error it raises.
PRELUDE = """
import gc

def outcome(action):
    try:
        print("returned", repr(action()))
    except Exception as error:
        print("raised", type(error).__name__)
"""

VALIDATE_KINDS = """
from velmora.kelvo.utils.paramchecker import ParamChecker

kinds = [type(f"Kind{number}", (), {}) for number in range(8)]

class Value:
    @property
    def __class__(self):
        kinds.clear()
        return Value

outcome(lambda: ParamChecker.validate([("x", 0, kinds)], x=Value()))
"""

# The kinds lists of the testcase's argument table, found as any caller can find them.
SET_ARGS_TABLE = """
from velmora.kelvo.testscript.trialoutcome import TrialOutcome

def kinds_lists(name):
    return [row[2] for row in gc.get_objects()
            if type(row) is tuple and len(row) > 2 and row[0] == name and type(row[2]) is list]

class Value:
    @property
    def __class__(self):
        for kinds in kinds_lists("unpause"):
            kinds.clear()
        return Value

testcase = TrialOutcome("tc1")
outcome(lambda: testcase.set_args(unpause=Value()))
print(testcase.unpause if "unpause" in vars(testcase) else "unset")
"""

LOGGED_STRUCT = """
import io
import logging

log = io.StringIO()
logging.basicConfig(level=logging.DEBUG, stream=log)
from velmora.kelvo.toplevel.decorators import log_it_showing

class Key(str):
    armed = False

    def __hash__(self):
        if Key.armed:
            struct.clear()
        return str.__hash__(self)

handler = log_it_showing(lambda fields: "handled", ["shown"])
struct = {"shown": "a", Key("secret" + "x" * 40): "b" * 50, "other": "c"}
Key.armed = True
outcome(lambda: handler(struct))
print("Arguments are" in log.getvalue())
"""

RASKEL_EXTRA = """
import os
import tempfile
from velmora.kelvo.tavdriver import TavDriver

where = tempfile.mkdtemp()
driver = TavDriver(os.path.join(where, "logs"), "kelvo.log")
driver.register_client("h", "1", "nohost", "0")
client = {"clienthost": "h", "pid": "1"}
log = os.path.join(where, "script.log")
open(log, "w").close()
for request, values in [
        ("start_testsuite", {"name": "job1", "submitter": "t", "user": "t", "archivefile": "a.zip"}),
        ("start_batchrun", {}), ("start_testscript", {"logfilepath": log, "taskid": "task1"}),
        ("start_testcase", {"tcid": "tc1", "logfilepath": log})]:
    getattr(driver, request)(dict(client, **values))

class Filler:
    pass

struct = dict(client)
refill = []

# Deletes its own entry, so that nothing else holds the key or the value,
# and makes objects that take the memory they leave.
class Value:
    @property
    def __class__(self):
        del struct[next(key for key in struct if key.startswith("custom"))]
        refill.extend(Filler() for _ in range(1000))
        return Value

length = 40
struct["custom" + "x" * length] = Value()
struct["later"] = "text"
try:
    driver.set_raskelextra(struct)
except Exception as error:
    print(type(error).__name__, getattr(error, "message", error))
print(driver._kelvo.testsuite.batchrun.testscripts[0].testcases[0].raskelextra)
"""

# The keywords of a call are fixed once it is made, as for a Python function:
# a comparison that clears every dict holding the name changes nothing.
FAULT_KEYWORDS = """
from velmora.kelvo.exceptions.kelvo_faults import TestcaseNotFound

class Name(str):
    armed = False

    def __eq__(self, other):
        if Name.armed:
            Name.armed = False
            for holder in gc.get_referrers(self):
                if type(holder) is dict:
                    holder.clear()
        return str.__eq__(self, other)

    __hash__ = str.__hash__

length = 3
named = {Name("tcid"): "tc" * length}
Name.armed = True
outcome(lambda: TestcaseNotFound(**named).message)
"""

CLIENT_STACK_TEXT = """
from velmora.kelvo.tavdriver import ClientNode

node = ClientNode("h", "1")

class Context:
    def __init__(self, name):
        self.name = name

    def __str__(self):
        node.ctx_stack.clear()
        return self.name

for number in range(5):
    node.add_ctx(Context(f"c{number}"))
outcome(lambda: repr(node))
"""

# A client node's stack and children are read as lists natively.
CLIENT_FIELD_TYPES = """
from velmora.kelvo.tavdriver import ClientNode, ClientsTree

node = ClientNode("h", "1")
node.ctx_stack = ("context",) * 3
for action in (node.cur_ctx, node.pop_ctx, lambda: repr(node)):
    outcome(action)
tree = ClientsTree()
tree.add_client("h", "1", None, None)
tree.root.children = "text"
outcome(tree.get_num_ctxs)
"""

# The whole-job walk reads the test scripts' lists natively.
JOB_WALK = """
from types import SimpleNamespace as Plain
from velmora.kelvo.tavdriver import TavDriver

class Result:
    @property
    def value(self):
        script.testcases.clear()
        gc.collect()
        return "passed"

def testcase(number):
    return Plain(initinfo=Plain(id=Plain(idtypevalue=f"tc{number}")), result=Result(),
                 subtests=[])

script = Plain(initinfo=Plain(taskid="t"), testcases=[testcase(n) for n in range(5)])
driver = Plain(_kelvo=Plain(testsuite=Plain(batchrun=Plain(testscripts=[script]))))
outcome(lambda: TavDriver.get_results(driver, None))
"""

# The xunit report writes each case from the values it read of the entry:
# the result value's comparison and text form rename every testcase, empty
# the script's lists and let the collector free what they held.
XUNIT_CASE_VALUES = """
import re
import tempfile
from pathlib import Path
from test_plain_elements import build_job
from velmora.kelvo.tavdriver import TavDriver

refill = []

# Renames every testcase, so that nothing else holds the names read, and
# makes texts that take the memory they leave.
class Rewriting(str):
    def rewrite(self):
        for script in scripts:
            for testcase in script.testcases:
                testcase.initinfo.name = "renamed"
                testcase.extra = {"module": "renamed"}
            script.testcases.clear()
        gc.collect()
        refill.extend("".join(["renamed", str(number)]) for number in range(1000))

    def __eq__(self, other):
        self.rewrite()
        return str.__eq__(self, other)

    def __format__(self, spec):
        self.rewrite()
        return str.__format__(self, spec)

    __hash__ = str.__hash__

logs = tempfile.mkdtemp()
driver = TavDriver(logs, "kelvo.log")
build_job(driver, 3)
scripts = driver._kelvo.testsuite.batchrun.testscripts
first = scripts[0].testcases[0]
first.initinfo.name = "".join(["first", "case"])
first.result.value = Rewriting("failed")
outcome(lambda: driver.generate_xunit({}))
print(re.findall(r'(?:name|message)="([^"]*)"', Path(logs, "xunit.xml").read_text()))
"""

ROUTES = {
    "validate-kinds-list-cleared-by-class-property": (
        VALIDATE_KINDS, "raised TypeMismatchError\n"),
    "testcase-set-args-table-cleared-by-class-property": (
        SET_ARGS_TABLE, "raised TypeMismatchError\nunset\n"),
    "log-it-showing-struct-cleared-by-key-hash": (
        LOGGED_STRUCT, "raised RuntimeError\nFalse\n"),
    "set-raskelextra-key-deleted-by-class-property": (
        RASKEL_EXTRA, "TypeMismatchError Expecting <class 'str'>, Got <class '__main__.Value'>, "
                      f"for custom{'x' * 40}\nNone\n"),
    "fault-keywords-cleared-by-key-comparison": (
        FAULT_KEYWORDS, "returned 'Testcase with ID tctctc not found'\n"),
    "client-stack-cleared-by-context-text": (
        CLIENT_STACK_TEXT, "returned 'Client (h, 1, stack [c0])'\n"),
    "job-walk-testcases-cleared-by-result-read": (
        JOB_WALK, "returned {'t': {'tc0': 'passed'}}\n"),
    "xunit-case-values-rewritten-while-the-case-is-written": (
        XUNIT_CASE_VALUES, "returned None\n['001_task1', '001_firstcase', 'Test failed']\n"),
}


@pytest.mark.parametrize("code, printed", ROUTES.values(), ids=ROUTES.keys())
def test_a_container_changed_by_python_code_in_a_native_loop_answers_as_a_plain_object(code, printed):
    assert run_isolated(PRELUDE + code) == printed


def test_client_node_fields_read_as_lists_refuse_another_type():
    assert run_isolated(PRELUDE + CLIENT_FIELD_TYPES) == "raised TypeError\n" * 4
