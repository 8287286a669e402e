"""Report elements: id. `Id` is the id of a testcase, subtest or shared part."""
from velmora.kelvo.infoelement import InfoElement, copied, filled, plans_nothing_unasked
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

    children = ["idtypechoice", "idtypevalue", "variance", "tcr", "testplan", "md5", "raskel"]
    args_table = (
        ("variance", 0, str),
        ("tcr", 0, str),
        ("testplan", 0, str),
        ("md5", 0, str),
        ("raskel", 0, dict),
    )

    tag = "id"
    # What a field holds until it is given: kept once, by the class.
    idtypechoice = idtypevalue = ""
    variance = tcr = testplan = md5 = raskel = None

    def __init__(self):
        carrier = _Attrs()
        carrier.name = ""
        attrs = carrier.__dict__
        # The carrier class can be reached and changed; then a plain dict serves.
        if type(attrs) is not dict or len(attrs) != 1 or attrs.get("name") != "":
            attrs = {"name": ""}
        self.attrs = attrs

    @plans_nothing_unasked
    def _updates(self, fields):
        updates = copied(self, ("variance", "tcr", "testplan", "md5"), fields)
        if "raskel" in fields:
            updates.append(filled(self, "raskel", RaskelKey, fields["raskel"]))
        return updates
