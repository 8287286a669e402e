"""Report elements: script. `Script` is the script element of a test
script's (and the clean phase's) init information."""
from velmora.kelvo.infoelement import InfoElement, copied, handed_on


class Script(InfoElement):
    """The script a test script runs: its name, path and version, and where
    its sources are kept (`sourcestore`, made by the first such sub-struct)."""

    children = ["name", "path", "version", "sourcestore"]
    args_table = (("name", 0, str), ("path", 0, str), ("version", 0, str),
                  ("sourcestore", 0, dict))

    def __init__(self):
        self.tag = "script"
        self.name = None
        self.path = None
        self.version = None
        self.sourcestore = None

    def _updates(self, fields):
        updates = copied(self, ("name", "path", "version"), fields)
        if "sourcestore" in fields:
            updates.append(self._sourcestore_update(fields["sourcestore"]))
        return updates

    def _sourcestore_update(self, values):
        from velmora.kelvo.testscriptinitinfo.script.sourcestore import SourceStore

        target = self.sourcestore if self.sourcestore is not None else SourceStore()
        fill = handed_on(target, values, "sourcestore")

        def apply():
            self.sourcestore = target
            fill()

        return apply
