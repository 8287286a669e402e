"""Report elements: id. `Id` is the id of a testcase, subtest or shared part."""
from velmora.kelvo.infoelement import (BY_OWN_INIT, InfoElement, field, filled_by, fresh_field,
                                       text_fields)
from velmora.kelvo.initinfo.id.raskelkey import RaskelKey


class _Attrs:
    """Carries the attributes of a new id: as its instance dict, the mapping
    shares its table of keys with every other id's (about half the size of a
    dict of its own), and gets a table of its own once it takes other keys."""


class Id(InfoElement):
    """The id of a test: its name in `attrs` (the key by which tests and shared
    parts are found), the id type ("tc" or "subtc") and value, and the keys
    under which test management knows the test.

    `set_args` takes the entries of an `id` sub-struct; a "name" among them is
    ignored, since the name is the test's identity and is set by its maker.
    """

    tag = "id"
    _rows = (
        fresh_field("attrs", BY_OWN_INIT, shown=False),
        field("idtypechoice", ""),
        field("idtypevalue", ""),
        *text_fields("variance", "tcr", "testplan", "md5"),
        field("raskel", key=dict, apply=filled_by(RaskelKey)),
    )

    def __init__(self):
        carrier = _Attrs()
        carrier.name = ""
        attrs = carrier.__dict__
        # The carrier class can be reached and changed; then a plain dict serves.
        if type(attrs) is not dict or len(attrs) != 1 or attrs.get("name") != "":
            attrs = {"name": ""}
        self.attrs = attrs
