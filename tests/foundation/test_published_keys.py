"""Every element class with `set_args` publishes the request keys that it
checks: its `args_table`, rows of (name, mandatory, kinds), is the table that
the checker is handed, so that a declaration elsewhere can refer to it."""
import pytest

from element_catalogue import ELEMENT_CLASSES, make
from velmora.kelvo.utils.paramchecker import ParamChecker

SETTERS = [pytest.param(cls, id=f"{cls.__module__}.{cls.__qualname__}")
           for cls in ELEMENT_CLASSES if hasattr(cls, "set_args")]


class Stop(Exception):
    pass


def table_checked_by(element):
    """The rows that `element.set_args` hands the checker (none: it asks none)."""
    handed = []

    def validate(cls, table, *flags, **fields):
        handed.append(tuple(tuple(row[:3]) for row in table))
        raise Stop

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(ParamChecker, "validate", classmethod(validate))
        try:
            element.set_args(key_of_no_element=1)
        except Stop:
            pass
    return handed


@pytest.mark.parametrize("cls", SETTERS)
def test_args_table_is_the_table_that_set_args_checks(cls):
    table = cls.args_table
    assert type(table) is tuple and all(type(row) is tuple and len(row) == 3 for row in table)
    handed = table_checked_by(make(cls))
    # A class without keys need not ask the checker at all.
    assert handed == [table] or (not table and handed == [])
