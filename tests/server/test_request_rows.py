"""What the driver derives from its request rows at load: the kinds of the
keys that an element takes as they came, read from the element's own
argument table, and the parameter names of the requests that take plain
values, named by their rows' keys; the README's example of a key added to a
request's row."""
import inspect
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

from velmora.kelvo import tavdriver
from velmora.kelvo.handlers import InfraHandlerSection
from velmora.kelvo.tavdriver import TavDriver
from velmora.kelvo.testscript import COMMON_SECTIONS

# A request key, the element class whose args_table declares its kind, and
# the module that defines the class.
DECLARED = [
    ("start_testcase", "xref", "velmora.kelvo.initinfo", "InitInfo"),
    ("start_subtest", "description", "velmora.kelvo.initinfo", "InitInfo"),
    ("start_testsuite", "submitter", "velmora.kelvo.tsinitinfo", "SuiteInitInfo"),
    ("set_attribute", "messageEnclosures", "velmora.kelvo.testsuite", "TestSuite"),
    ("set_orvo", "path", "velmora.kelvo.tsinitinfo.orvotree", "OrvoTree"),
]

def load_after(change, shown):
    """What `shown`, a Python expression, prints once the driver has loaded
    after `change`, Python source run first; or the refusal that stopped the
    load."""
    code = change + textwrap.dedent(f"""
        try:
            from velmora.kelvo.tavdriver import TavDriver
        except ImportError as error:
            while error.__cause__ is not None:  # the refusal that stopped the load
                error = error.__cause__
            print("refused:", error)
        else:
            print({shown})
        """)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=True, timeout=60).stdout.strip()


# Changes the element's argument table {table}: {change} is "drop" (the key
# is not declared) or "list" (the key is declared as a list).
TABLE_CHANGE = """
import importlib
cls = getattr(importlib.import_module({module!r}), {cls!r})
name = {key!r}.rpartition(".")[2]  # an inner key is told as "outer.inner"
rows = [row for row in getattr(cls, {table!r}) if row[0] != name]
if {change!r} == "list":
    rows.append((name, 0, list))
setattr(cls, {table!r}, tuple(rows))
"""


def probe(request, key, module, cls, change):
    return load_after(
        TABLE_CHANGE.format(key=key, module=module, cls=cls, change=change, table="args_table"),
        f"next(line.strip() for line in TavDriver._request_help[{request!r}].splitlines()"
        f" if line.strip().startswith({key!r} + ':'))")


@pytest.mark.parametrize("request_name, key, module, cls", DECLARED,
                         ids=[f"{row[0]}-{row[1]}" for row in DECLARED])
def test_a_key_takes_the_kind_that_its_element_declares(request_name, key, module, cls):
    assert probe(request_name, key, module, cls, "list").startswith(f"{key}: list, ")


@pytest.mark.parametrize("request_name, key, module, cls", DECLARED[:1],
                         ids=[f"{row[0]}-{row[1]}" for row in DECLARED[:1]])
def test_the_driver_does_not_load_when_the_element_does_not_declare_the_key(
        request_name, key, module, cls):
    # The first module that reads the key refuses: an element module or the driver.
    assert probe(request_name, key, module, cls, "drop") == (
        f"refused: {cls} declares no request key '{key}' in its args_table")


# Keys that the driver checks for the elements of the tree that store them
# (contexts, their parts and run-information entries, and the keys inside a
# result), declared by those classes alone.
ELEMENT_OWNED = [
    ("start_trialsegment", "extra", "velmora.kelvo.testscript.trialsegment", "TrialSegment"),
    ("start_sharedpart", "xref", "velmora.kelvo.testscript.sharedpart", "SharedPart"),
    ("start_trialstage", "continue_", "velmora.kelvo.testscript.trialstage", "TrialStage"),
    ("add_customentry", "value", "velmora.kelvo.runinfo.customentry", "CustomEntry"),
    ("pause", "pausefile", "velmora.kelvo.infra", "Pause"),
    ("start_testscript", "taskid", "velmora.kelvo.testscript", "TestScript"),
    ("start_trialsegment", "description", "velmora.kelvo.testscript.trialsegment", "TrialSegment"),
    ("start_commonsetup", "description", "velmora.kelvo.testscript.trialsegment", "TrialSegment"),
    ("start_commoncleanup", "description", "velmora.kelvo.testscript.trialsegment",
     "TrialSegment"),
    ("start_sharedpart", "description", "velmora.kelvo.testscript.sharedpart", "SharedPart"),
    ("start_sharedpart", "variance", "velmora.kelvo.initinfo", "InitInfo"),
    ("start_trialstage", "index", "velmora.kelvo.testscript.trialstage", "TrialStage"),
    ("start_trialstage", "name", "velmora.kelvo.testscript.trialstage", "TrialStage"),
    ("start_tavhandler", "name", "velmora.kelvo.handlers", "TavHandler"),
    ("start_tavhandler", "condition", "velmora.kelvo.handlers", "TavHandler"),
    ("add_testscript_tavhandler", "name", "velmora.kelvo.testscriptinitinfo.planhook", "PlanHook"),
    ("add_testscript_tavhandler", "criteria", "velmora.kelvo.testscriptinitinfo.planhook",
     "PlanHook"),
    ("add_testscript_tavhandler", "type", "velmora.kelvo.testscriptinitinfo.planhook", "PlanHook"),
    ("add_checkpoint", "name", "velmora.kelvo.infra", "Checkpoint"),
    ("add_checkpoint", "result", "velmora.kelvo.infra", "Checkpoint"),
    ("abort_testsuite", "time", "velmora.kelvo.testsuite.suitehalt", "SuiteHalt"),
    ("abort_testsuite", "type", "velmora.kelvo.testsuite.suitehalt", "SuiteHalt"),
    ("stop_trialsegment", "result.value", "velmora.kelvo.testscript.result", "Result"),
    ("set_result", "result.mode", "velmora.kelvo.testscript.result", "Result"),
    ("set_result", "result", "velmora.kelvo.testscript.coretrialoutcome", "CoreTrialOutcome"),
    ("stop_trialstage", "result", "velmora.kelvo.testscript.coretrialoutcome", "CoreTrialOutcome"),
    ("start_trialstage", "id", "velmora.kelvo.testscript.trialstage", "TrialStage"),
    ("start_sharedpart", "name", "velmora.kelvo.testscript.sharedpart", "SharedPart"),
]


@pytest.mark.parametrize("request_name, key, module, cls", ELEMENT_OWNED,
                         ids=[f"{row[0]}-{row[1]}" for row in ELEMENT_OWNED])
def test_a_key_that_a_context_or_entry_stores_is_declared_by_its_class(
        request_name, key, module, cls):
    assert probe(request_name, key, module, cls, "list").startswith(f"{key}: list, ")
    assert probe(request_name, key, module, cls, "drop") == (
        f"refused: {cls} declares no request key '{key.rpartition('.')[2]}' in its args_table")


# The id of a new testcase or subtest, declared by the table of the keys of
# the adder that checks it: the start that makes the test and the lookup of
# its result take it as that table declares it.
ADDER_OWNED = [
    ("tcid", "velmora.kelvo.testscript", "TestScript", "add_testcase_keys",
     ["start_testcase", "get_tc_result"]),
    ("subtcid", "velmora.kelvo.testscript.trialoutcome", "TrialOutcome", "add_subtest_keys",
     ["start_subtest", "get_subtc_result"]),
]


@pytest.mark.parametrize("key, module, cls, table, requests", ADDER_OWNED,
                         ids=[row[0] for row in ADDER_OWNED])
def test_the_id_of_a_new_test_is_declared_by_the_adder_that_checks_it(
        key, module, cls, table, requests):
    def after(change):
        return load_after(
            TABLE_CHANGE.format(key=key, module=module, cls=cls, change=change, table=table),
            f"[line.strip() for request in {requests!r}"
            f" for line in TavDriver._request_help[request].splitlines()"
            f" if line.startswith('  ' + {key!r} + ':')]")

    assert after("list") == str([f"{key}: list, required, checked"] * len(requests))
    assert after("drop") == f"refused: {cls} declares no request key '{key}' in its {table}"


# Keys that an element declares and stores whatever their kind, which the
# request takes as text only: the element's declaration must take text.
NARROWED = [
    ("abort", "condition", "velmora.kelvo.runinfo.abort", "Abort"),
    ("abort", "abortfile", "velmora.kelvo.runinfo.abort", "Abort"),
]


@pytest.mark.parametrize("request_name, key, module, cls", NARROWED,
                         ids=[f"{row[0]}-{row[1]}" for row in NARROWED])
def test_a_request_narrows_the_kinds_that_the_element_declares(request_name, key, module, cls):
    assert dict((row[0], row[2]) for row in getattr(
        __import__(module, fromlist=[cls]), cls).args_table)[key] == "any"
    assert probe(request_name, key, module, cls, "drop") == (
        f"refused: {cls} declares no request key '{key}' in its args_table")
    assert probe(request_name, key, module, cls, "list") == (
        f"refused: {cls} declares the key '{key}' with kinds that do not take str,"
        f" which the request {request_name} takes it as")


# Replaces `cls` of `module` by a subclass whose constructor takes
# {parameters} and then runs {change} on each new element.
SUBCLASSED = """
import importlib
module = importlib.import_module({module!r})
class Changed(getattr(module, {cls!r})):
    def __init__(self, {parameters}):
        super().__init__({arguments})
        {change}
setattr(module, {cls!r}, Changed)
"""


def changed_class_probe(module, cls, field, requests, change="pass",
                        parameters="*args, **values", arguments="*args, **values"):
    """The lines of the key `field` in the help of each of `requests` once
    the driver has loaded with `cls` subclassed, or the refusal."""
    return load_after(
        SUBCLASSED.format(module=module, cls=cls, change=change, parameters=parameters,
                          arguments=arguments),
        f"[[line.strip() for line in TavDriver._request_help[request].splitlines()"
        f" if line.startswith('  ' + {field!r} + ':')] for request in {requests!r}]")


def test_the_limits_take_the_kind_that_a_new_ceiling_holds():
    # Ceiling's set_args takes text; set_max writes straight into the fields,
    # of the kind that the element's rows make them.
    assert [line.strip() for line in TavDriver._request_help["set_max"].splitlines()
            if ": " in line] == ["errors: int, optional, checked", "jobs: int, optional, checked"]
    assert changed_class_probe("velmora.kelvo.tsinitinfo.params.ceiling", "Ceiling", "errors",
                               ["set_max"], change="self.errors = 1.5") == str(
        [["errors: float, optional, checked"]])


# A handler section's start that checks its name, and one that reads it unchecked.
HANDLER_NAME_TAKERS = ["start_prerunhandler", "start_postrunhandler"]
SECTIONS = ("velmora.kelvo.handlers", "InfraHandlerSection", "name", HANDLER_NAME_TAKERS)


def test_a_handler_section_keeps_the_name_that_its_constructor_is_given():
    assert InfraHandlerSection("setupHandler", 1.5).name == 1.5
    assert (str(inspect.signature(InfraHandlerSection.__init__)),
            InfraHandlerSection.__init__.__doc__) == ("(self, tag=None, name=None)", None)
    # The starts narrow it to text, or read it unchecked.
    assert [[line.strip() for line in TavDriver._request_help[request].splitlines()
             if line.startswith("  name:")] for request in HANDLER_NAME_TAKERS] == [
        ["name: str, required, checked"], ["name: any, required, read"]]


def test_the_driver_does_not_load_when_a_sections_constructor_takes_no_name():
    assert changed_class_probe(*SECTIONS, parameters="tag=None, title=None",
                               arguments="tag, title") == (
        "refused: the constructor of InfraHandlerSection takes no parameter 'name'")


def is_declaring_table(attribute):
    """An element class's own argument table, or the one of an adder's keys."""
    return attribute == "args_table" or re.fullmatch(r"add_\w+_keys", attribute)


def declared_names():
    """{key: classes} of every key that a loaded element class of the package
    declares, in its own table or in the table of an adder's keys."""
    names, seen, todo = {}, set(), [object]
    while todo:
        cls = todo.pop()
        subclasses = type.__subclasses__(cls) if isinstance(cls, type) else []
        todo.extend(sub for sub in subclasses if sub not in seen)
        seen.update(subclasses)
        # A type whose instances carry a __module__ holds its descriptor.
        module = vars(cls).get("__module__")
        if not (isinstance(module, str) and module.startswith("velmora.")):
            continue
        for attribute, table in vars(cls).items():
            if is_declaring_table(attribute) and isinstance(table, tuple):
                for row in table:
                    names.setdefault(row[0], set()).add(cls.__qualname__)
    return names


COMMON_STARTS = [f"start_{tag.lower()}" for tag in COMMON_SECTIONS]

# Keys that a request declares itself although an element declares a key of
# that name: no element keeps the request's value under it.
HOMONYMS = {
    ("set_mode", "mode"): "the server's strictness, not a result's mode",
    ("generate_html_logs", "file"): "the page's file, not a cross reference's",
    ("generate_raskel_report", "post"): "whether the report is uploaded",
    ("start_subtest", "path"): "no element keeps a start's script path",
    ("start_sharedpart", "path"): "no element keeps a start's script path",
    **{(start, "path"): "no element keeps a start's script path"
       for start in COMMON_STARTS if start != "start_commoncleanup"},
    **{(start, "name"): "a common section is named by its kind alone"
       for start in COMMON_STARTS if start != "start_commoncleanup"},
}


def test_no_request_key_restates_a_kind_that_an_element_declares():
    """A key that an element declares is declared by that element alone: the
    request's row names it as the owner."""
    declared = declared_names()
    restated = {(request, key)
                for request, keys in tavdriver._request_key_owners().items()
                if request in TavDriver._requests
                for key, owner in keys
                if owner is None and key.rpartition(".")[2] in declared}
    assert restated == set(HOMONYMS)


# The parameters of each request that takes plain values, in their order.
PLAIN_PARAMETERS = {
    "register_client": ["clienthost", "pid", "parenthost", "parentpid"],
    "stop_client": ["clienthost", "pid"],
    "generate_resultsdetails_dom": ["pid"],
    "generate_resultsdetails": ["pid"],
    "generate_resultssummary": [],
    "test_connection": [],
    "generate_raskel_results": [],
    "get_raskel_resultrecord": ["test"],
}


@pytest.mark.parametrize("name", sorted(set(PLAIN_PARAMETERS) & set(TavDriver._request_takes)))
def test_a_plain_request_names_its_parameters_by_its_keys(name):
    assert TavDriver._request_takes[name] == "plain"
    parameters = PLAIN_PARAMETERS[name]
    method = getattr(TavDriver, name)
    assert method.__doc__.startswith(
        f"{name}({', '.join(['self'] + [f'{p}: object | None' for p in parameters])}) -> ")
    assert TavDriver._request_help[name].splitlines()[0] == f"{name}({', '.join(parameters)})"


ROOT = pathlib.Path(__file__).parents[2]
KINDS = ROOT / "src/velmora/kelvo/tavdriver/requests/kinds.cpp"


def readme_key_example():
    """The README's row of start_testcase with its new key, at the row's
    indentation in kinds.cpp; the key's name; and the row as it stands there,
    which is the README's row without the new key, line for line."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    text = text.split("Adding a key to a request, a worked example", 1)[1]
    block = re.search(r"```cpp\n(.*?)```", text, re.S).group(1)
    added = re.search(r', (optional\("(\w+)"\))\}', block)
    without = block.replace(f", {added.group(1)}}}", "}")
    source = KINDS.read_text(encoding="utf-8")
    first = re.search(r"^( *)" + re.escape(without.splitlines()[0]) + "$", source, re.M)
    assert first, f"kinds.cpp holds no row that starts as the README's:\n{without}"
    standing = textwrap.indent(without, first.group(1))
    assert standing in source, f"the README's row is not the row of kinds.cpp:\n{without}"
    return textwrap.indent(block, first.group(1)), added.group(2), standing


def test_the_readme_key_example_is_the_row_as_it_stands_with_one_key_added():
    row, name, standing = readme_key_example()
    assert (name, len(row.splitlines())) == ("owner", len(standing.splitlines()))


def test_the_readme_key_example_is_one_row_that_builds_in_the_request_table(build_cxx):
    row, name, standing = readme_key_example()
    assert name == "owner"
    build_cxx(KINDS.read_text(encoding="utf-8").replace(standing, row), run=False)
    # What the help then shows for the key, as it shows every optional text.
    assert "  module: str, optional, checked" in TavDriver._request_help["start_subtest"].splitlines()


REQUEST_SOURCES = ROOT / "src/velmora/kelvo/tavdriver/requests"
# Keys that several requests take and no element stores: each is declared at
# one place in the request sources, whose key every row names.
DECLARED_ONCE = ["logfilepath", "pid", "clienthost"]


@pytest.mark.parametrize("name", DECLARED_ONCE)
def test_a_key_that_no_element_stores_is_declared_at_one_place(name):
    takers = [request for request, keys in tavdriver._request_key_owners().items()
              if (name, None) in keys]
    assert len(takers) > 1
    sources = "".join(path.read_text(encoding="utf-8")
                      for path in sorted(REQUEST_SOURCES.iterdir()))
    # Made by a key's constructor, or a key's row (a request's row names its handler).
    declared = re.findall(rf'\b(?:required|optional|read|read_required|defaulted)\("{name}"'
                          rf'|\{{\.name = "{name}", \.(?!handler)', sources)
    assert len(declared) == 1, declared
