"""Report elements: id. `Id` is the id of a testcase, subtest or shared part."""
from velmora.kelvo.infoelement import (BY_OWN_INIT, InfoElement, field, filled_by, fresh_field,
                                       text_fields)
from velmora.kelvo.initinfo.id.raskelkey import RaskelKey, new_id_attrs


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
        # Shares its table of keys with every other id's `attrs` (about half
        # the size of a dict of its own) until it takes other keys.
        self.attrs = new_id_attrs()
