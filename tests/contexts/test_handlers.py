"""Handler elements: TavHandler, InfraHandlerSection and InfraHandlerInitInfo."""
import subprocess
import sys

import pytest

from velmora.kelvo.exceptions.support_faults import TypeMismatchError
from velmora.kelvo.handlers import InfraHandlerInitInfo, InfraHandlerSection, TavHandler


@pytest.mark.parametrize("args, tag", [((), "tavhandler"), (("",), "tavhandler"), (("h2",), "h2")],
                         ids=["default", "empty", "given"])
def test_tavhandler_tag(args, tag):
    assert TavHandler(*args).tag == tag


def test_new_tavhandler_renders_without_run_information(clock, dom, tags):
    handler = TavHandler()
    assert tags(handler) == ["starttime", "name", "condition", "stoptime", "runtime"]
    rendered = dom(handler)
    assert [e.text for e in rendered] == [
        "2024-05-01T10:00:00", "", "", "2024-05-01T10:00:07", "0:00:07.650000"]


@pytest.mark.parametrize("fields, expected", [
    ({"condition": "fail"}, ("", "fail")),
    ({"name": "h", "condition": None}, ("h", None)),
    ({"clienthost": "h", "pid": 1}, ("", "")),
], ids=["condition-only", "none-copied", "request-keys-ignored"])
def test_tavhandler_set_args(fields, expected):
    handler = TavHandler()
    handler.set_args(**fields)
    assert (handler.name, handler.condition) == expected


def test_tavhandler_set_args_checks_types(fails_unchanged):
    fails_unchanged(TavHandler(), {"condition": "fail", "name": 5}, TypeMismatchError)


@pytest.mark.parametrize("args, kwargs, tag, name", [
    (("setupHandler",), {}, "setupHandler", "noname"),
    (("", ""), {}, "infrahandler", "noname"),
    ((), {"tag": "prerunHandler", "name": "prep"}, "prerunHandler", "prep"),
    (("postrunHandler", None), {}, "postrunHandler", "noname"),
], ids=["kind-only", "empty", "by-name", "none-name"])
def test_handler_section_kind_and_name(args, kwargs, tag, name):
    section = InfraHandlerSection(*args, **kwargs)
    assert (section.tag, section.name) == (tag, name)
    assert repr(section) == f"InfraHandlerSection(tag='{tag}', name='{name}')"


def test_handler_section_renders_in_field_order(clock, dom, tags):
    section = InfraHandlerSection("postrunHandler", "cleanup")
    rendered = dom(section)
    assert rendered.tag == "postrunHandler"
    assert tags(section) == ["name", "starttime", "stoptime", "runtime", "runinfo", "initinfo"]
    assert rendered.find("name").text == "cleanup"
    assert [(e.tag, e.attrib) for e in rendered.find("initinfo")] == [
        ("logfile", {"begin": "0", "size": "-1"})]


def test_handler_section_log_file_is_its_init_info_one(tmp_path):
    log = tmp_path / "client.log"
    log.write_text("x" * 120)
    section = InfraHandlerSection("setupHandler", "s")
    section.start_logfile(str(log))
    logfile = section.initinfo.logfile
    assert (logfile.filepath, logfile.attrs["begin"]) == (str(log), 120)
    assert not hasattr(section, "logfile")


def test_init_info_takes_no_request_data():
    info = InfraHandlerInitInfo()
    assert info.tag == "initinfo" and not hasattr(info, "set_args")


# Where a handler kind's sections are kept, named by the handler vocabulary
# alone: a list renamed there before the element's module loads is the field
# that the element holds and finds its sections in.
RENAMED_LIST = """
from velmora.kelvo import _vocabularies
_vocabularies.HANDLER_LISTS[{tag!r}] = "renamed"
from {module} import {cls}
from velmora.kelvo.handlers import InfraHandlerSection
element = {cls}()
element.renamed.append(InfraHandlerSection({tag!r}, "h"))
print(element.get_infrahandler({tag!r}, "h") is element.renamed[0])
"""


@pytest.mark.parametrize("module, cls, tag", [
    ("velmora.kelvo.testsuite", "TestSuite", "prerunHandler"),
    ("velmora.kelvo.testscript", "TestScript", "posttestHandler"),
], ids=["testsuite", "testscript"])
def test_a_handler_list_is_named_by_the_handler_vocabulary(module, cls, tag):
    code = RENAMED_LIST.format(module=module, cls=cls, tag=tag)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert done.stdout.strip() == "True", done.stderr
