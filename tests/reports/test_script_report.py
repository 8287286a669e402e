"""generate_script_report: the outline of the job execution's test scripts,
asked while the job execution is the caller's current context."""
import json
from pathlib import Path

import pytest


def entry(name, result, begin, size, *sections, log="s1.log"):
    return {"name": name, "result": result, "sections": list(sections), "logfile": log,
            "begin": begin, "size": size}


def section(name, result, begin, size, *steps):
    return {"name": name, "result": result, "steps": list(steps), "logfile": "s1.log",
            "begin": begin, "size": size}


def step(name, result, *nested):
    return {"name": name, "result": result, "steps": list(nested)}


# The job of conftest.py: s1.log starts with 11 bytes and grows by 7 before
# the shared part, 5 before its stop, 4 inside tc1 and 3 inside sec1.
OUTLINE = {"batchrun": [
    {"name": "demo_test", "testcases": [
        entry("commonSetup", "PASSED", 11, 12,
              section("rig", "PASSED", 18, 5, step("power", "", step("relay", "PASSED")))),
        entry("tc1", "FAILED", 23, 7,
              section("sec1", "FAILED", 27, 3,
                      step("s1", "PASSED", step("s1a", "FAILED"), step("s1b", "")),
                      step("s2", ""))),
        entry("tc2", "ABORTED", 30, 0),
        entry("tc3", "BLOCKED", 30, 0),
        entry("tc4", "PASSX", 30, 0),
        entry("tc5", "", 30, 0),
        entry("commonCleanup", "SKIPPED", 30, 0),
    ]},
    {"name": "", "testcases": [entry("tcA", "PASSED", 0, 0, log="s2.log"),
                               entry("tcB", "UNKNOWN", 0, 0, log="s2.log")]},
    {"name": None, "testcases": []},
]}


def in_order(value):
    """The value as text that keeps the order of struct members."""
    return json.dumps(value)


def test_outline_of_every_script_with_members_in_order(job_tree, ask):
    # Common verify and modify sections, subtests and handler sections are
    # left out; an unnamed script is named after its first entry with a path.
    assert in_order(ask("generate_script_report")) == in_order(OUTLINE)


def test_a_client_below_inherits_the_job_execution(job_tree, driver, ask):
    driver.register_client("h", "2", "h", "1")
    assert ask("generate_script_report", pid="2") == OUTLINE


def test_other_contexts_get_nothing_and_nothing_is_logged(ask, context_chain, driver):
    assert ask("generate_script_report") is None  # no context at all
    for kind, request, values in context_chain:
        ask(request, **values)
        if kind != "job execution":
            assert ask("generate_script_report") is None, kind
    log = Path(driver._logfile).read_text()
    assert "generate_script_report" not in log and "WARNING" not in log


def test_a_job_execution_without_scripts_gives_an_empty_list(ask, context_chain):
    for _, request, values in context_chain[:2]:
        ask(request, **values)
    assert ask("generate_script_report") == {"batchrun": []}


def test_log_offsets_beyond_32_bits_go_out_as_text_and_client_values_unchanged(job_tree, ask):
    script = job_tree.batchrun.testscripts[0]
    script.commonSetup[0].logfile.attrs.update(begin="12", size=2**31 - 1)
    script.testcases[0].initinfo.logfile.attrs.update(begin=2**32 + 5, size=-(2**31) - 1)
    setup, tc1 = ask("generate_script_report")["batchrun"][0]["testcases"][:2]
    assert (setup["begin"], setup["size"]) == ("12", 2**31 - 1)
    assert (tc1["begin"], tc1["size"]) == ("4294967301", "-2147483649")


def nest_steps(container, depth):
    """`depth` steps, each inside the one before."""
    for level in range(depth):
        container = container.add_trialstage(id=f"n{level}", name=f"n{level}")


def nesting_depth(records):
    depth = 0
    while records:
        (record,) = records
        depth, records = depth + 1, record["steps"]
    return depth


def deep_section(testsuite, depth):
    """A section of tcA (script 2) with `depth` nested steps."""
    section = testsuite.batchrun.testscripts[1].testcases[0].add_trialsegment(sectionid="deep")
    nest_steps(section, depth)


# The standard client decodes a reply in time that grows with the square of
# its nesting: the wire case is kept shallower.
@pytest.mark.parametrize("ask, depth", [("in-process", 20_000), ("over the wire", 3_000)],
                         indirect=["ask"])
def test_the_step_walk_follows_any_depth(job_tree, ask, depth):
    deep_section(job_tree, depth)
    (deep,) = ask("generate_script_report")["batchrun"][1]["testcases"][0]["sections"]
    assert nesting_depth(deep["steps"]) == depth
