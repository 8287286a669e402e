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
    # The keys of the init information, in the order `set_args` checks them;
    # it plans (and applies) the texts first, then the sub-structs, the
    # variance into the id, the specimen and the interface; the id renders
    # first, then the name and description, the sub-structs, the specimen,
    # the interface and the other texts.
    _rows = (
        field("name", "", key=str, render=1),
        field("description", "", key=str, render=1),
        *text_fields("platform", "pargs", *VERSION_FIELDS, render=5),
        field("interface", key=str, apply=wrapped_in(Interface), render=4, plan=4),
        field("specimen", key=str, apply=wrapped_in(Specimen), render=3, plan=3),
        key("variance", str, into("id"), plan=2),
        fresh_field("xref", XRef, key=dict, render=2, plan=1),
        fresh_field("logfile", LogFile, key=dict, render=2, plan=1),
        fresh_field("id", Id, key=dict, plan=1),
    )
