"""PlainRoster and the package helpers the elements use."""
import datetime as dt
import xml.etree.ElementTree as ET

import pytest

from velmora.kelvo import LoggingMode
from velmora.kelvo.toplevel.kelvonode import KelvoNode
from velmora.kelvo.toplevel.plainroster import PlainRoster
from velmora.kelvo.utils import format_timedelta, get_file_name, get_file_size
from velmora.utils.datastructures import AttrDict
from velmora.utils.utils import get_time


def rendered(element):
    parent = ET.Element("p")
    element.generate_dom(parent)
    return ET.tostring(parent, encoding="unicode")


def test_new_roster_is_empty_and_writes_nothing():
    roster = PlainRoster("item", ignored=1)
    assert len(roster) == 0 and roster.items == [] and rendered(roster) == "<p />"


def test_roster_writes_one_element_per_value_in_order():
    roster = PlainRoster(tag="host")
    roster.append("a")
    roster.extend(["b", "a"])
    roster.extend([])
    roster.append("")
    assert len(roster) == 4
    assert rendered(roster) == "<p><host>a</host><host>b</host><host>a</host><host /></p>"
    roster.tag = "node"
    assert rendered(roster).count("<node>") == 3


def test_roster_writes_a_none_value_as_an_element_without_text():
    roster = PlainRoster("host")
    roster.extend([None, "a"])
    roster.append(None)
    assert rendered(roster) == "<p><host /><host>a</host><host /></p>"


def test_roster_to_xml_joins_the_text_of_every_item():
    roster = PlainRoster("i")
    roster.extend(str(n) for n in range(20000))
    roster.append(None)
    text = roster.to_xml()
    assert text.startswith("<i>0</i><i>1</i>") and text.endswith("<i>19999</i><i />")
    assert text.count("<i>") == 20000


def test_roster_takes_none_as_python_would():
    assert PlainRoster(None).tag is None
    with pytest.raises(TypeError, match="not iterable"):
        PlainRoster("host").extend(None)


def test_roster_in_a_field_writes_its_items_directly_in_the_holder():
    class Holder(KelvoNode):
        def __init__(self):
            self.tag = "holder"
            self.hosts = PlainRoster("host")
            self.empty = PlainRoster("none")

    holder = Holder()
    holder.hosts.extend(["h1", "h2"])
    assert rendered(holder) == "<p><holder><host>h1</host><host>h2</host></holder></p>"


def test_roster_instances_do_not_share_items():
    first, second = PlainRoster("a"), PlainRoster("a")
    first.append("x")
    assert second.items == []


def test_file_helpers(tmp_path):
    path = tmp_path / "client.log"
    path.write_bytes(b"12345")
    assert get_file_size(str(path)) == 5
    assert get_file_name(str(path)) == "client.log" and get_file_name("") == ""
    with pytest.raises(OSError):
        get_file_size(str(tmp_path / "missing"))


def test_a_number_is_no_log_file_path():
    # os.stat would measure the process's own descriptor 1.
    with pytest.raises(TypeError):
        get_file_size(1)


@pytest.mark.parametrize("value, text", [
    (dt.timedelta(seconds=5), "0:00:05"),
    (dt.timedelta(days=2, seconds=3), "2 days, 0:00:03"),
    (dt.timedelta(seconds=1, microseconds=5), "0:00:01.000005"),
], ids=["seconds", "days", "microseconds"])
def test_format_timedelta(value, text):
    assert format_timedelta(value) == text


def test_time_logging_mode_and_attrdict():
    first, second = get_time(), get_time()
    assert first <= second and isinstance(second - first, dt.timedelta)
    assert {LoggingMode.SingleFile, LoggingMode.FilePerTestcase} == set(LoggingMode)
    mapping = AttrDict([("a", 1)])
    assert mapping.a == 1
    with pytest.raises(AttributeError):
        mapping.b


def test_roster_writes_the_values_of_whatever_sequence_its_items_field_holds():
    roster = PlainRoster("host")
    roster.items = ("a", "b")
    assert rendered(roster) == "<p><host>a</host><host>b</host></p>"
    roster.items = None
    with pytest.raises(TypeError):
        rendered(roster)
