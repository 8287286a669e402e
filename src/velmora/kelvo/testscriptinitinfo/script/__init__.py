"""Report elements: script. `Script` is the script element of a test
script's (and the clean phase's) init information."""
from velmora.kelvo.infoelement import InfoElement, field, filled_by, text_fields
from velmora.kelvo.testscriptinitinfo.script.sourcestore import SourceStore


class Script(InfoElement):
    """The script a test script runs: its name, path and version, and where
    its sources are kept (`sourcestore`, made by the first such sub-struct)."""

    tag = "script"
    _rows = (
        *text_fields("name", "path", "version"),
        field("sourcestore", key=dict, apply=filled_by(SourceStore)),
    )
