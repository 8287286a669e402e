"""Report elements: testsuite. `TestSuite` is the element of a job's
testsuite: its job execution, clean phase, handler sections and summary.
"""
from velmora.kelvo._vocabularies import HANDLER_LISTS
from velmora.kelvo.infoelement import (FromFields, InfoElement, extended_with, find_handler,
                                       fresh_field, handler_lists, instance_field, key,
                                       made_from, run_time)
from velmora.kelvo.raskel import RaskelBlock
from velmora.kelvo.results.summary import Summary
from velmora.kelvo.testsuite.batchrun import BatchRun
from velmora.kelvo.testsuite.messageenclosure import MessageEnclosure
from velmora.kelvo.testsuite.suitehalt import SuiteHalt
from velmora.kelvo.tsinitinfo import SuiteInitInfo
from velmora.utils.utils import get_time


def _enclosure(location, _key):
    enclosure = MessageEnclosure()
    enclosure.location = location
    return enclosure


class TestSuite(InfoElement):
    """The testsuite of a job: its init information, its handler sections by
    kind, its clean phase (none until one is opened), its one job execution
    (`batchrun`), its summary, its abort record, the files to enclose with the
    mailed report, its archive file and its test-management block.

    `set_args` takes "abort" (a sub-struct with "time" and "type"; replaces an
    earlier abort record), "messageEnclosures" (a list of file locations,
    added) and "archivefile" (text); it ignores every other name.
    """

    _rows = (
        instance_field("tag", "testsuite", shown=False),
        fresh_field("starttime", get_time),
        fresh_field("initinfo", SuiteInitInfo),
        fresh_field(HANDLER_LISTS["setupHandler"], list),
        instance_field("clean"),
        fresh_field(HANDLER_LISTS["prerunHandler"], list),
        fresh_field("batchrun", BatchRun),
        fresh_field(HANDLER_LISTS["postrunHandler"], list),
        instance_field(HANDLER_LISTS["reportHandler"]),
        fresh_field("summary", Summary),
        instance_field("abort", key=dict, apply=made_from(SuiteHalt)),
        fresh_field("messageenclosures", list),
        key("messageEnclosures", list, extended_with(_enclosure, "messageenclosures")),
        instance_field("archivefile", key=str, plan=-1),  # planned before the other keys
        fresh_field("raskel", RaskelBlock),
        fresh_field("stoptime", get_time),
        fresh_field("runtime", FromFields(run_time)),
    )

    def xml(self):
        """The testsuite's XML text."""
        return self.to_xml()

    def get_infrahandler(self, tag, name):
        """The "setupHandler", "prerunHandler", "postrunHandler" or
        "reportHandler" section of that name, else None."""
        return find_handler(self, _HANDLER_LISTS, tag, name)


# The handler kinds whose lists (or single section) a testsuite holds.
_HANDLER_LISTS = handler_lists(TestSuite._rows)
