"""The test group and its identity element."""
import pytest

from velmora.kelvo.infra import Pause
from velmora.kelvo.testscript.childtrialoutcome import ChildTrialOutcome
from velmora.kelvo.testscript.trialcluster import TrialCluster, TrialClusterId
from velmora.kelvo.testscript.trialsegment import TrialSegment


def children(element):
    return [(child.tag, child.text) for child in element]


def test_new_group_renders_times_first_then_identity_infos_result_and_summary(dom):
    rendered = dom(TrialCluster())
    assert rendered.tag == "multitest" and rendered.attrib == {}
    assert [tag for tag, _ in children(rendered)] == [
        "starttime", "stoptime", "runtime", "id", "initinfo", "runinfo", "result", "summary"]
    assert [rendered.find("runtime").text, rendered.find("result").text] == ["", ""]
    assert children(rendered.find("id")) == [("name", "")]


def test_filled_group_writes_its_sections_subtests_handlers_and_pause_in_field_order(tags):
    group = TrialCluster()
    group.setup = TrialSegment("setup")
    group.sections = [TrialSegment("s1"), TrialSegment("s2")]
    group.subtests.append(ChildTrialOutcome("st1"))
    group.cleanup = TrialSegment("cleanup")
    group.pause = Pause()
    assert tags(group) == ["starttime", "stoptime", "runtime", "id", "initinfo", "runinfo",
                           "setup", "section", "section", "subtest", "cleanup", "result",
                           "summary", "pause"]


@pytest.mark.parametrize("given, expected", [
    ({}, [("name", "")]),
    ({"md5": "9a0", "tcr": "TCR-1"}, [("name", ""), ("tcr", "TCR-1"), ("md5", "9a0")]),
    ({"testplan": "DOC-7", "raskel": "R-3", "name": "tc1"},
     [("name", "tc1"), ("raskel", "R-3"), ("testplan", "DOC-7")]),
], ids=["new", "two-keys", "three-keys"])
def test_identity_writes_name_then_the_set_keys_in_field_order(dom, given, expected):
    identity = TrialClusterId()
    for name, value in given.items():
        setattr(identity, name, value)
    rendered = dom(identity)
    assert rendered.tag == "id" and children(rendered) == expected


def test_each_group_owns_its_identity_and_infos():
    first, second = TrialCluster(), TrialCluster()
    assert first.trialclusterid is not second.trialclusterid
    assert first.initinfo is not second.initinfo and first.summary is not second.summary
