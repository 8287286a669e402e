"""Report elements: report. `ReportParams` are the report parameters of a
testsuite."""
from velmora.kelvo.infoelement import InfoElement, copied, handed_on, plans_nothing_unasked
from velmora.kelvo.tsinitinfo.params.report.faultwatch import FaultWatch


class ReportParams(InfoElement):
    """How the job's reports are made: the report `type`, the switches `sort`,
    `outofrange`, `uniquesuites` and `count_common_result_summary` (whether
    results of common sections count in the summaries; on until the driver's
    switch turns it off) and the fault-watch switches `faultwatch`.

    `set_args` takes "type" (text) and the "faultwatch" sub-struct; the
    switches are set by the driver's switch requests only.
    """

    children = ["type", "sort", "outofrange", "uniquesuites", "count_common_result_summary",
                "faultwatch"]
    args_table = (("type", 0, str), ("faultwatch", 0, dict))

    def __init__(self):
        self.tag = "report"
        self.type = None
        self.sort = False
        self.outofrange = False
        self.uniquesuites = False
        self.count_common_result_summary = True
        self.faultwatch = FaultWatch()

    @plans_nothing_unasked
    def _updates(self, fields):
        updates = copied(self, ("type",), fields)
        if "faultwatch" in fields:
            updates.append(handed_on(self.faultwatch, fields["faultwatch"], "faultwatch"))
        return updates
