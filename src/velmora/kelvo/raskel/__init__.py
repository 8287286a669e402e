"""Report elements: raskel. `RaskelBlock` is the test-management block of a
testsuite."""
from functools import partial

from velmora.kelvo.infoelement import InfoElement, copied, made, plans_nothing_unasked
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

    children = ["dnsname", "bgPost", "post", "attributes"]
    args_table = (("dnsname", 0, str), ("bgPost", 0, bool), ("post", 0, dict),
                  ("attributes", 0, list))

    def __init__(self):
        self.tag = "raskel"
        self.dnsname = None
        self.bgPost = None
        self.post = None
        self.attributes = []

    @plans_nothing_unasked
    def _updates(self, fields):
        updates = copied(self, ("dnsname", "bgPost"), fields)
        if "post" in fields:
            post = made(RaskelUpload, fields["post"], "post")
            updates.append(partial(setattr, self, "post", post))
        if fields.get("attributes") is not None:
            added = [made(RaskelAttribute, entry, "attributes") for entry in fields["attributes"]]
            updates.append(partial(self.attributes.extend, added))
        return updates
