"""Report elements: initinfo. `InitInfo` is the init information of testcases,
subtests and test groups."""
from functools import partial

from velmora.kelvo.infoelement import InfoElement, copied, handed_on, plans_nothing_unasked
from velmora.kelvo.infra import LogFile, XRef
from velmora.kelvo.initinfo.id import Id
from velmora.kelvo.initinfo.interface import Interface
from velmora.kelvo.initinfo.specimen import Specimen

_TEXTS = ("name", "description", "platform", "pargs",
          "swversion", "hwversion", "fwversion", "tstversion")


class InitInfo(InfoElement):
    """What a test runs: its id, name, description, source reference, log-file
    section, unit under test, interface, platform, arguments and versions.

    `set_args` receives every named value of a testcase or subtest request and
    takes its own: the texts above, "interface" and "specimen" (texts, kept as
    their elements), the sub-structs "xref", "logfile" and "id", and "variance"
    (the id's variance). Other names are ignored.
    """

    children = ["id", "name", "description", "xref", "logfile", "specimen", "interface",
                "platform", "pargs", "swversion", "hwversion", "fwversion", "tstversion"]
    args_table = tuple((name, 0, str) for name in _TEXTS) + (
        ("interface", 0, str),
        ("specimen", 0, str),
        ("variance", 0, str),
        ("xref", 0, dict),
        ("logfile", 0, dict),
        ("id", 0, dict),
    )

    tag = "initinfo"
    # What a field holds until it is given: kept once, by the class.
    name = description = ""
    specimen = interface = platform = pargs = None
    swversion = hwversion = fwversion = tstversion = None

    def __init__(self):
        self.id = Id()
        self.xref = XRef()
        self.logfile = LogFile()

    @plans_nothing_unasked
    def _updates(self, fields):
        updates = copied(self, _TEXTS, fields)
        for name in ("xref", "logfile", "id"):
            if name in fields:
                updates.append(handed_on(getattr(self, name), fields[name], name))
        if "variance" in fields:
            updates.append(partial(setattr, self.id, "variance", fields["variance"]))
        if "specimen" in fields:
            updates.append(partial(setattr, self, "specimen", Specimen(fields["specimen"])))
        if "interface" in fields:
            updates.append(partial(setattr, self, "interface", Interface(fields["interface"])))
        return updates
