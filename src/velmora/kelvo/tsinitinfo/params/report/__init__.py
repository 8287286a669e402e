"""Report elements: report. `ReportParams` are the report parameters of a
testsuite."""
from velmora.kelvo.infoelement import InfoElement, fresh_field, instance_field
from velmora.kelvo.tsinitinfo.params.report.faultwatch import FaultWatch


class ReportParams(InfoElement):
    """How the job's reports are made: the report `type`, the switches `sort`,
    `outofrange`, `uniquesuites` and `count_common_result_summary` (whether
    results of common sections count in the summaries; on until the driver's
    switch turns it off) and the fault-watch switches `faultwatch`.

    `set_args` takes "type" (text) and the "faultwatch" sub-struct; the
    switches are set by the driver's switch requests only.
    """

    _rows = (
        instance_field("tag", "report", shown=False),
        instance_field("type", key=str),
        instance_field("sort", False),
        instance_field("outofrange", False),
        instance_field("uniquesuites", False),
        instance_field("count_common_result_summary", True),
        fresh_field("faultwatch", FaultWatch, key=dict),
    )
