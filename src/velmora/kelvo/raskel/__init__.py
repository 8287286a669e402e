"""Report elements: raskel. `RaskelBlock` is the test-management block of a
testsuite."""
from functools import partial

from velmora.kelvo.infoelement import (InfoElement, extended_with, field, fresh_field, made,
                                       made_from)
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

    tag = "raskel"
    rows = (
        field("dnsname", key=str),
        field("bgPost", key=bool),
        field("post", key=dict, apply=made_from(RaskelUpload)),
        fresh_field("attributes", list, key=list,
                    apply=extended_with(partial(made, RaskelAttribute))),
    )
