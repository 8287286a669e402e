"""Report elements: id. `Id` is the id of a testcase, subtest or shared part."""
from velmora.kelvo.infoelement import InfoElement, copied, filled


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

    def __init__(self):
        self.tag = "id"
        self.attrs = {"name": ""}
        self.idtypechoice = ""
        self.idtypevalue = ""
        self.variance = None
        self.tcr = None
        self.testplan = None
        self.md5 = None
        self.raskel = None

    def _updates(self, fields):
        updates = copied(self, ("variance", "tcr", "testplan", "md5"), fields)
        if "raskel" in fields:
            from velmora.kelvo.initinfo.id.raskelkey import RaskelKey

            updates.append(filled(self, "raskel", RaskelKey, fields["raskel"]))
        return updates
