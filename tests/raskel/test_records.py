"""Test-management records: named fields only, any names, in order."""
import pytest

from velmora.halvern.raskel import GlobalRecord, ResultRecord, SummaryRecord

RECORD_CLASSES = pytest.mark.parametrize("record_class", [GlobalRecord, ResultRecord, SummaryRecord])


@RECORD_CLASSES
def test_a_record_holds_any_named_fields_in_order(record_class):
    fields = {"name": "tc", "self": "a field, not the record", "Custom Field": "X", "num": 3}
    record = record_class(**fields)
    assert list(record.items()) == list(fields.items())
    assert record["self"] == "a field, not the record" and len(record) == 4 and "num" in record


@RECORD_CLASSES
def test_a_record_refuses_positional_values_and_changes(record_class):
    with pytest.raises(TypeError):
        record_class({"name": "tc"})
    record = record_class(name="tc")
    with pytest.raises(TypeError):
        record["name"] = "other"


def test_records_are_equal_by_class_and_ordered_fields():
    assert ResultRecord(id="a", result="PASSED") == ResultRecord(id="a", result="PASSED")
    assert ResultRecord(id="a", result="PASSED") != ResultRecord(result="PASSED", id="a")
    assert ResultRecord(id="a") != GlobalRecord(id="a")
    assert ResultRecord(id="a") != {"id": "a"}


@RECORD_CLASSES
def test_a_record_repr_rebuilds_it(record_class):
    record = record_class(**{"id": "tc.sub(V1)", "custom_attr_c": {"archive_file": None}, "a b": 1})
    assert eval(repr(record)) == record
