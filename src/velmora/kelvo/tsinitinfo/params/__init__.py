"""Report elements: params. `Params` are the parameters of a testsuite."""
from velmora.kelvo.infoelement import InfoElement, fresh_field, instance_field, text_fields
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

    _rows = (
        instance_field("tag", "params", shown=False),
        instance_field("rerun", False),
        instance_field("uniquetid", False),
        *text_fields("cli", "reason", on_instance=True),
        fresh_field("max", Ceiling, every_value=True),
        fresh_field("report", ReportParams, every_value=True),
    )
