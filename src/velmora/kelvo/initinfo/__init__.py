"""Report elements: initinfo. `InitInfo` is the init information of testcases,
subtests and test groups."""
from velmora.kelvo._vocabularies import VERSION_FIELDS
from velmora.kelvo.infoelement import (InfoElement, field, fresh_field, into, key, text_fields,
                                       wrapped_in)
from velmora.kelvo.infra import LogFile, XRef
from velmora.kelvo.initinfo.id import Id
from velmora.kelvo.initinfo.interface import Interface
from velmora.kelvo.initinfo.specimen import Specimen


class InitInfo(InfoElement):
    """What a test runs: its id, name, description, source reference, log-file
    section, unit under test, interface, platform, arguments and versions.

    `set_args` receives every named value of a testcase or subtest request and
    takes its own: the texts, "interface" and "specimen" (texts, kept as
    their elements), the sub-structs "xref", "logfile" and "id", and "variance"
    (the id's variance). Other names are ignored.
    """

    tag = "initinfo"
    # The keys of the init information, in the order `set_args` checks them.
    _rows = (
        field("name", "", key=str),
        field("description", "", key=str),
        *text_fields("platform", "pargs", *VERSION_FIELDS),
        field("interface", key=str, apply=wrapped_in(Interface)),
        field("specimen", key=str, apply=wrapped_in(Specimen)),
        key("variance", str, into("id")),
        fresh_field("xref", XRef, key=dict),
        fresh_field("logfile", LogFile, key=dict),
        fresh_field("id", Id, key=dict),
    )
    # The order in which `set_args` plans (and applies) them.
    _plan_order = ("name", "description", "platform", "pargs", *VERSION_FIELDS, "xref", "logfile",
                   "id", "variance", "specimen", "interface")
    children = ["id", "name", "description", "xref", "logfile", "specimen", "interface",
                "platform", "pargs", *VERSION_FIELDS]
