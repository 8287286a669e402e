"""Report elements: tsinitinfo. `SuiteInitInfo` is the init information
of a testsuite."""
from velmora.kelvo.infoelement import (InfoElement, appended_to, fresh_field, instance_field, key,
                                       text_fields)
from velmora.kelvo.toplevel.plainroster import PlainRoster
from velmora.kelvo.tsinitinfo.orvotree import OrvoTree
from velmora.kelvo.tsinitinfo.params import Params


class SuiteInitInfo(InfoElement):
    """What a job is: its name, job id, submitter, user, image, testbed and
    release, the hosts it runs on, its parameters (`params`: switches, limits,
    report parameters) and its automation tree (`orvo`).

    `set_args` takes the texts above, "host" (a text, added to `hosts`), and
    the sub-structs "params" and "orvo"; it ignores every other name.
    """

    _rows = (
        instance_field("tag", "initinfo", shown=False),
        *text_fields("name", "jobid", "submitter", "user", "image", "testbed", "release",
                     on_instance=True),
        fresh_field("hosts", PlainRoster, "host"),
        key("host", str, appended_to("hosts")),
        fresh_field("params", Params, key=dict),
        fresh_field("orvo", OrvoTree, key=dict),
    )
