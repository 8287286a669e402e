"""Report elements: tsinitinfo. `SuiteInitInfo` is the init information
of a testsuite."""
from functools import partial

from velmora.kelvo.infoelement import InfoElement, copied, handed_on, plans_nothing_unasked
from velmora.kelvo.toplevel.plainroster import PlainRoster
from velmora.kelvo.tsinitinfo.orvotree import OrvoTree
from velmora.kelvo.tsinitinfo.params import Params

_TEXTS = ("name", "jobid", "submitter", "user", "image", "testbed", "release")


class SuiteInitInfo(InfoElement):
    """What a job is: its name, job id, submitter, user, image, testbed and
    release, the hosts it runs on, its parameters (`params`: switches, limits,
    report parameters) and its automation tree (`orvo`).

    `set_args` takes the texts above, "host" (a text, added to `hosts`), and
    the sub-structs "params" and "orvo"; it ignores every other name.
    """

    children = ["name", "jobid", "submitter", "user", "image", "testbed", "release", "hosts",
                "params", "orvo"]
    args_table = tuple((name, 0, str) for name in _TEXTS) + (
        ("host", 0, str),
        ("params", 0, dict),
        ("orvo", 0, dict),
    )

    def __init__(self):
        self.tag = "initinfo"
        self.name = None
        self.jobid = None
        self.submitter = None
        self.user = None
        self.image = None
        self.testbed = None
        self.release = None
        self.hosts = PlainRoster("host")
        self.params = Params()
        self.orvo = OrvoTree()

    @plans_nothing_unasked
    def _updates(self, fields):
        updates = copied(self, _TEXTS, fields)
        if "host" in fields:
            updates.append(partial(self.hosts.append, fields["host"]))
        for name in ("params", "orvo"):
            if name in fields:
                updates.append(handed_on(getattr(self, name), fields[name], name))
        return updates
