"""Report elements: script. `Script` is the script element of a test
script's (and the clean phase's) init information."""
from velmora.kelvo.infoelement import InfoElement, copied, filled, plans_nothing_unasked
from velmora.kelvo.testscriptinitinfo.script.sourcestore import SourceStore


class Script(InfoElement):
    """The script a test script runs: its name, path and version, and where
    its sources are kept (`sourcestore`, made by the first such sub-struct)."""

    children = ["name", "path", "version", "sourcestore"]
    args_table = (("name", 0, str), ("path", 0, str), ("version", 0, str),
                  ("sourcestore", 0, dict))

    tag = "script"
    # What a field holds until it is given: kept once, by the class.
    name = path = version = sourcestore = None

    @plans_nothing_unasked
    def _updates(self, fields):
        updates = copied(self, ("name", "path", "version"), fields)
        if "sourcestore" in fields:
            updates.append(filled(self, "sourcestore", SourceStore, fields["sourcestore"]))
        return updates
