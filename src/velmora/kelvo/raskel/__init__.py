"""Report elements: raskel. `RaskelBlock` is the test-management block of a
testsuite."""
from functools import partial

from velmora.kelvo.infoelement import (InfoElement, extended_with, fresh_field, instance_field,
                                       made, made_from)
from velmora.kelvo.raskel.raskelfields import RaskelAttribute
from velmora.kelvo.raskel.raskelupload import RaskelUpload


class RaskelBlock(InfoElement):
    """What the test-management service needs of a job: the service's
    database (`dnsname`), whether results are posted in the background
    (`bgPost`), the record of posting them (`post`) and the job's global
    attributes, in arrival order.

    `set_args` takes "dnsname" (text), "bgPost" (boolean), "post" (a sub-struct
    with "status", "cmd" and "error"; replaces the earlier record) and
    "attributes" (a list of sub-structs with "name" and "value", added).
    """

    _rows = (
        instance_field("tag", "raskel", shown=False),
        instance_field("dnsname", key=str),
        instance_field("bgPost", key=bool),
        instance_field("post", key=dict, apply=made_from(RaskelUpload)),
        fresh_field("attributes", list, key=list,
                    apply=extended_with(partial(made, RaskelAttribute))),
    )
