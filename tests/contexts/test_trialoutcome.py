"""Testcases and subtests: shape, ids, setter, custom fields, log-file
bookkeeping, sections, subtests and handler sections."""
import datetime as dt
import logging

import pytest

from velmora.kelvo import LoggingMode
from velmora.kelvo.exceptions.support_faults import MissingArgError, TypeMismatchError
from velmora.kelvo.handlers import InfraHandlerSection, TavHandler
from velmora.kelvo.testscript import TestScript as ScriptElement
from velmora.kelvo.testscript import coretrialoutcome
from velmora.kelvo.testscript.childtrialoutcome import ChildTrialOutcome
from velmora.kelvo.testscript.coretrialoutcome import CoreTrialOutcome
from velmora.kelvo.testscript.trialoutcome import TrialOutcome

NEW_CHILDREN = ["starttime", "initinfo", "runinfo", "result", "stoptime"]

KINDS = {
    "testcase": (lambda: TrialOutcome("tc1"), "tc", "Testcase(id=tc1)"),
    "subtest": (lambda: ChildTrialOutcome("tc1"), "subtc", "SubTest(id=tc1)"),
}
each_kind = pytest.mark.parametrize("make", [k[0] for k in KINDS.values()], ids=KINDS.keys())


START = dt.datetime(2024, 5, 1, 10, 0, 0, 250000)
STOP = dt.datetime(2024, 5, 1, 10, 0, 7, 900000)


@pytest.fixture
def test_clock(monkeypatch):
    """The testcase and subtest constructors read the clock twice: START, then STOP."""
    readings = iter([START, STOP])
    monkeypatch.setattr(coretrialoutcome, "get_time", lambda: next(readings))
    return START, STOP


@each_kind
def test_new_element_renders_only_times_infos_and_result(tags, make):
    assert tags(make()) == NEW_CHILDREN


@each_kind
def test_new_element_state(test_clock, make):
    test = make()
    assert (test.starttime, test.stoptime) == test_clock
    assert test.sections == test.trialoutcomehandlers == test.tavhandlers == []
    unset = [test.setup, test.test, test.cleanup, test.pause, test.runtime, test.raskelextra]
    assert unset == [None] * 6
    assert test.extra == {}
    assert (test.result.attrs, test.result.value) == ({"mode": "auto"}, "")
    assert isinstance(test, CoreTrialOutcome)


def fill(test):
    """One entry in every list of the element, then the stop."""
    test.add_trialsegment(sectionid="section1")
    test.trialoutcomehandlers.append(InfraHandlerSection("trialoutcomeHandler", "h1"))
    test.tavhandlers.append(TavHandler())
    if isinstance(test, TrialOutcome):
        test.add_subtest(subtcid="st1")
        test.pretestcasehandlers.append(InfraHandlerSection("pretestcaseHandler", "pre"))
        post = InfraHandlerSection("posttestcaseHandler", "post")
        test.posttestcasehandlers.append(post)
    test.stop()
    return test


FULL_ORDER = {
    "testcase": (lambda: TrialOutcome("tc1"), [
        "pretestcaseHandler", "starttime", "initinfo", "runinfo", "section", "subtest", "result",
        "trialoutcomeHandler", "stoptime", "runtime", "posttestcaseHandler", "tavhandler"]),
    "subtest": (lambda: ChildTrialOutcome("st1"), [
        "starttime", "initinfo", "runinfo", "section", "result", "trialoutcomeHandler",
        "stoptime", "runtime", "tavhandler"]),
}


@pytest.mark.parametrize("make, order", FULL_ORDER.values(), ids=FULL_ORDER.keys())
def test_filled_element_child_order(tags, make, order):
    assert tags(fill(make())) == order


@pytest.mark.parametrize("make, choice, text", KINDS.values(), ids=KINDS.keys())
def test_id_and_text_form(make, choice, text):
    test = make()
    test_id = test.initinfo.id
    assert (test_id.attrs["name"], test_id.idtypevalue, test_id.idtypechoice) == ("tc1", "tc1", choice)
    assert repr(test) == "%s" % test == text


def test_base_prints_its_bare_class_name():
    assert repr(CoreTrialOutcome()) == "CoreTrialOutcome"


@each_kind
def test_properties_follow_the_init_information(make):
    test = make()
    test.set_args(name="Login", description="logs in", xref={"file": "/t/login.tst"})
    assert (test.name, test.description, test.path, test.module) == (
        "Login", "logs in", "/t/login.tst", "")
    test.initinfo.name = "Logout"
    assert test.name == "Logout"


def test_set_args_hands_every_name_to_both_infos():
    test = TrialOutcome("tc1", clienthost="h", pid="7", logfilepath="/l", comment="go",
                        swversion="2.1", unpause=1)
    assert test.initinfo.swversion == "2.1"
    assert test.runinfo.comments == ("go",)


def test_set_args_result_takes_the_result_mapping():
    test = TrialOutcome("tc1")
    test.set_args(result={"mode": "override", "value": "passed"})
    assert (test.result.attrs["mode"], test.result.value) == ("override", "passed")


def test_set_args_extra_replaces_the_whole_mapping():
    test = TrialOutcome("tc1", extra={"module": "a.b"})
    test.set_args(extra={"owner": "qa"})
    assert test.extra == {"owner": "qa"}


def test_set_args_scriptname_names_the_parents_script():
    script = ScriptElement()
    test = script.add_testcase(tcid="tc1")
    test.set_parent(script)
    test.set_args(scriptname="s1")
    assert script.initinfo.script.name == "s1"


FAILING_SET_ARGS = {
    "comment-int": ({"name": "new", "comment": 3}, TypeMismatchError),
    "xref-text": ({"name": "new", "xref": "file"}, TypeMismatchError),
    "unpause-mapping": ({"unpause": {}}, TypeMismatchError),
    "result-without-value": ({"name": "new", "comment": "c", "result": {"mode": "override"}},
                             MissingArgError),
    "xref-line-text": ({"name": "new", "comment": "c", "xref": {"line": "30"}}, TypeMismatchError),
    "error-without-cause": ({"name": "new", "error": {}}, MissingArgError),
    "scriptname-without-parent": ({"name": "new", "comment": "c", "scriptname": "s1"},
                                  AttributeError),
}


@pytest.mark.parametrize("fields, error", FAILING_SET_ARGS.values(), ids=FAILING_SET_ARGS.keys())
def test_failed_set_args_changes_nothing(fails_unchanged, fields, error):
    fails_unchanged(TrialOutcome("tc1", name="old"), fields, error)


def test_constructor_propagates_validation_errors():
    with pytest.raises(TypeMismatchError):
        TrialOutcome("tc1", description=5)


def test_set_raskelextra_upper_cases_values_and_keeps_earlier_ones():
    test = TrialOutcome("tc1")
    test.set_raskelextra()
    assert test.raskelextra == {}
    test.set_raskelextra(a="x", B="y")
    test.set_raskelextra(a="z")
    assert test.raskelextra == {"a": "Z", "B": "Y"}


def test_set_raskelextra_with_a_value_that_is_no_text_stores_nothing():
    test = TrialOutcome("tc1")
    with pytest.raises(AttributeError):
        test.set_raskelextra(a="x", b=3)
    assert test.raskelextra is None


@pytest.fixture
def log_path(tmp_path):
    path = tmp_path / "client.log"
    path.write_bytes(b"x" * 100)
    return path


def in_script(test, mode):
    test.set_parent(ScriptElement("", mode))
    return test


@each_kind
def test_single_file_mode_measures_the_tests_part(log_path, make):
    test = in_script(make(), LoggingMode.SingleFile)
    test.start_logfile(str(log_path))
    with log_path.open("ab") as log:
        log.write(b"y" * 150)
    test.stop_logfile()
    logfile = test.initinfo.logfile
    assert (logfile.filepath, logfile.attrs) == (str(log_path), {"begin": 100, "size": 150})


def test_begin_given_as_text_is_read_as_its_number(log_path):
    test = TrialOutcome("tc1", logfile={"filepath": str(log_path), "begin": "40"})
    test.stop_logfile()
    assert test.initinfo.logfile.attrs["size"] == 60


def test_file_per_testcase_mode_only_records_the_path(log_path):
    test = in_script(TrialOutcome("tc1"), LoggingMode.FilePerTestcase)
    test.start_logfile(str(log_path))
    test.stop_logfile()
    logfile = test.initinfo.logfile
    assert (logfile.filepath, logfile.attrs) == (str(log_path), {"begin": 0, "size": -1})


def test_unmeasurable_file_gives_the_fallbacks_and_a_warning(tmp_path, caplog):
    test = TrialOutcome("tc1", logfile={"begin": 30})
    with caplog.at_level(logging.WARNING, logger=coretrialoutcome.__name__):
        test.start_logfile(str(tmp_path / "missing.log"))
        assert test.initinfo.logfile.attrs["begin"] == 0
        test.initinfo.logfile.attrs["begin"] = 30
        test.stop_logfile()
    assert test.initinfo.logfile.attrs["size"] == -1
    assert len(caplog.records) == 2 and "missing.log" in caplog.records[0].getMessage()


def test_add_trialsegment_makes_names_and_appends_the_section():
    test = TrialOutcome("tc1")
    setup = test.add_trialsegment(sectionid="setup", clienthost="h", pid="1")
    assert (setup.tag, setup.name, test.sections[-1]) == ("setup", "setup", setup)


FAILING_ADDS = {
    "section-no-id": ("add_trialsegment", "sections", {"name": "x"}, MissingArgError),
    "section-xref-text": ("add_trialsegment", "sections", {"sectionid": "s1", "xref": "f"},
                          TypeMismatchError),
    "section-refuses": ("add_trialsegment", "sections",
                        {"sectionid": "s1", "result": {"mode": "auto"}}, MissingArgError),
    "subtest-no-id": ("add_subtest", "subtests", {"name": "x"}, MissingArgError),
    "subtest-xref-text": ("add_subtest", "subtests", {"subtcid": "st1", "xref": "f"},
                          TypeMismatchError),
    "subtest-refuses": ("add_subtest", "subtests", {"subtcid": "st1", "comment": 1},
                        TypeMismatchError),
}


@pytest.mark.parametrize("add, field, fields, error", FAILING_ADDS.values(), ids=FAILING_ADDS.keys())
def test_failed_add_appends_nothing(add, field, fields, error):
    test = TrialOutcome("tc1")
    with pytest.raises(error):
        getattr(test, add)(**fields)
    assert getattr(test, field) == []


def test_get_trialsegment_finds_the_first_section_of_a_name():
    test = TrialOutcome("tc1")
    first = test.add_trialsegment(sectionid="s1")
    test.add_trialsegment(sectionid="s1")
    test.add_trialsegment(sectionid="s2", name="renamed")
    assert test.get_trialsegment("s1") is first
    assert test.get_trialsegment("s2") is None
    assert TrialOutcome("tc2").get_trialsegment("s1") is None


def stopped_pattern(add, pattern):
    """Adds one item per letter and stops those marked "s"."""
    for mark in pattern:
        item = add()
        if mark == "s":
            item.stop()


LAST_CLOSED = {"empty": ("", True), "last-open": ("so", False), "last-stopped": ("os", True)}


@pytest.mark.parametrize("pattern, closed", LAST_CLOSED.values(), ids=LAST_CLOSED.keys())
def test_is_last_closed_looks_at_the_last_item_only(pattern, closed):
    test = TrialOutcome("tc1")
    stopped_pattern(lambda: test.add_trialsegment(sectionid="s"), pattern)
    stopped_pattern(lambda: test.add_subtest(subtcid="st"), pattern)
    assert test.is_last_trialsegment_closed() is closed
    assert test.is_last_subtest_closed() is closed


HANDLER_LISTS = {"trialoutcomeHandler": "trialoutcomehandlers",
                 "pretestcaseHandler": "pretestcasehandlers",
                 "posttestcaseHandler": "posttestcasehandlers"}


def with_handlers(test):
    """Handler sections in every list the element has."""
    for kind, name in [("trialoutcomeHandler", "h1"), ("pretestcaseHandler", "h1"),
                       ("posttestcaseHandler", "h2")]:
        if hasattr(test, HANDLER_LISTS[kind]):
            getattr(test, HANDLER_LISTS[kind]).append(InfraHandlerSection(kind, name))
    return test


HANDLER_LOOKUPS = {
    "testcase-trialoutcome": (TrialOutcome, "trialoutcomeHandler", "h1", "trialoutcomeHandler"),
    "testcase-pre": (TrialOutcome, "pretestcaseHandler", "h1", "pretestcaseHandler"),
    "testcase-post": (TrialOutcome, "posttestcaseHandler", "h2", "posttestcaseHandler"),
    "testcase-other-kind": (TrialOutcome, "setupHandler", "h1", None),
    "testcase-other-name": (TrialOutcome, "pretestcaseHandler", "h2", None),
    "testcase-case-counts": (TrialOutcome, "PretestcaseHandler", "h1", None),
    "subtest-trialoutcome": (ChildTrialOutcome, "trialoutcomeHandler", "h1", "trialoutcomeHandler"),
    "subtest-pre": (ChildTrialOutcome, "pretestcaseHandler", "h1", None),
}


@pytest.mark.parametrize("kind, tag, name, found", HANDLER_LOOKUPS.values(), ids=HANDLER_LOOKUPS.keys())
def test_get_infrahandler(kind, tag, name, found):
    section = with_handlers(kind("t1")).get_infrahandler(tag, name)
    assert (section.tag if section is not None else None) == found


def test_get_infrahandler_is_logged(caplog):
    with caplog.at_level(logging.DEBUG, logger="velmora.kelvo.toplevel.decorators"):
        assert ChildTrialOutcome("st1").get_infrahandler("trialoutcomeHandler", "h") is None
    assert "Entering get_infrahandler" in caplog.text


def test_add_subtest_passes_extra_names_on_and_appends():
    test = TrialOutcome("tc1")
    subtest = test.add_subtest(subtcid="st1", logfilepath="/l", clienthost="h", pid="1",
                               variance="V")
    assert (repr(subtest), test.subtests[-1], subtest.initinfo.id.variance) == (
        "SubTest(id=st1)", subtest, "V")


def test_get_subtest_finds_the_first_of_an_id():
    test = TrialOutcome("tc1")
    assert test.get_subtest("st1") is None
    first = test.add_subtest(subtcid="st1")
    test.add_subtest(subtcid="st1")
    assert test.get_subtest("st1") is first


def test_get_subtest_reads_the_id_of_one_subtest_however_many_there_are(monkeypatch):
    test = TrialOutcome("tc1")
    subtests = [test.add_subtest(subtcid=f"st{n}") for n in range(50)]
    read = []
    test_id = ChildTrialOutcome._test_id
    monkeypatch.setattr(ChildTrialOutcome, "_test_id", lambda self: read.append(self) or test_id(self))
    assert (test.get_subtest("st40"), test.get_subtest("st50")) == (subtests[40], None)
    assert read == [subtests[40]]


# What Python code may do to a testcase's subtests other than through
# add_subtest, which holds "a", "b" and a second "b", and which subtest
# get_subtest then finds for "b": the first of that id in the list as it is.
OTHER_CHANGES = {
    "inserted-first": (lambda test, new: test.subtests.insert(0, new), "new"),
    "first-b-removed": (lambda test, new: test.subtests.pop(1), "second"),
    "first-b-replaced": (lambda test, new: test.subtests.__setitem__(1, new), "new"),
    "list-replaced": (lambda test, new: setattr(test, "subtests", [new, *test.subtests[1:]]),
                      "new"),
    "first-b-renamed": (lambda test, new: test.subtests[1].initinfo.id.attrs.update(name="x"),
                        "second"),
}


@pytest.mark.parametrize("change, found", OTHER_CHANGES.values(), ids=OTHER_CHANGES.keys())
def test_get_subtest_finds_the_first_of_an_id_in_the_list_as_python_code_changed_it(change, found):
    test = TrialOutcome("tc1")
    test.add_subtest(subtcid="a")
    subtests = {"first": test.add_subtest(subtcid="b"), "second": test.add_subtest(subtcid="b"),
                "new": ChildTrialOutcome("b")}
    change(test, subtests["new"])
    assert test.get_subtest("b") is subtests[found]
    test.add_subtest(subtcid="c")
    assert test.get_subtest("b") is subtests[found]
