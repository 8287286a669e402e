"""Report elements: params. `Params` are the parameters of a testsuite."""
from velmora.kelvo.infoelement import InfoElement, copied, handed_on
from velmora.kelvo.tsinitinfo.params.ceiling import Ceiling
from velmora.kelvo.tsinitinfo.params.report import ReportParams


class Params(InfoElement):
    """The parameters of a job: the switches `rerun` and `uniquetid` (set by
    the driver's switch requests), its command line `cli` and `reason`, its
    limits `max` and its report parameters `report`.

    `set_args` takes "cli" and "reason" (texts), hands every value on to the
    limits (which take "errors" and "jobs") and to the report parameters, and
    ignores the rest; the switches are not set through it.
    """

    children = ["rerun", "uniquetid", "cli", "reason", "max", "report"]
    args_table = (("cli", 0, str), ("reason", 0, str))

    def __init__(self):
        self.tag = "params"
        self.rerun = False
        self.uniquetid = False
        self.cli = None
        self.reason = None
        self.max = Ceiling()
        self.report = ReportParams()

    def _updates(self, fields):
        updates = copied(self, ("cli", "reason"), fields)
        updates.append(handed_on(self.max, fields, "max"))
        updates.append(handed_on(self.report, fields, "report"))
        return updates
