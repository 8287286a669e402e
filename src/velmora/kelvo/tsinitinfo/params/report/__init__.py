"""Report elements: report. `ReportParams` are the report parameters of a
testsuite."""
from velmora.kelvo.infoelement import InfoElement, field, fresh_field
from velmora.kelvo.tsinitinfo.params.report.faultwatch import FaultWatch


class ReportParams(InfoElement):
    """How the job's reports are made: the report `type`, the switches `sort`,
    `outofrange`, `uniquesuites` and `count_common_result_summary` (whether
    results of common sections count in the summaries; on until the driver's
    switch turns it off) and the fault-watch switches `faultwatch`.

    `set_args` takes "type" (text) and the "faultwatch" sub-struct; the
    switches are set by the driver's switch requests only.
    """

    tag = "report"
    rows = (
        field("type", key=str),
        field("sort", False),
        field("outofrange", False),
        field("uniquesuites", False),
        field("count_common_result_summary", True),
        fresh_field("faultwatch", FaultWatch, key=dict),
    )
