"""Report elements: testsuite. `TestSuite` is the element of a job's
testsuite: its job execution, clean phase, handler sections and summary.
"""
from functools import partial

from velmora.kelvo.infoelement import InfoElement, copied, find_handler, made, plans_nothing_unasked
from velmora.kelvo._vocabularies import HANDLER_LISTS
from velmora.kelvo.raskel import RaskelBlock
from velmora.kelvo.results.summary import Summary
from velmora.kelvo.testsuite.batchrun import BatchRun
from velmora.kelvo.testsuite.messageenclosure import MessageEnclosure
from velmora.kelvo.testsuite.suitehalt import SuiteHalt
from velmora.kelvo.tsinitinfo import SuiteInitInfo
from velmora.utils.utils import get_time

_HANDLER_LISTS = {tag: HANDLER_LISTS[tag]
                  for tag in ("setupHandler", "prerunHandler", "postrunHandler", "reportHandler")}


class TestSuite(InfoElement):
    """The testsuite of a job: its init information, its handler sections by
    kind, its clean phase (none until one is opened), its one job execution
    (`batchrun`), its summary, its abort record, the files to enclose with the
    mailed report, its archive file and its test-management block.

    `set_args` takes "abort" (a sub-struct with "time" and "type"; replaces an
    earlier abort record), "messageEnclosures" (a list of file locations,
    added) and "archivefile" (text); it ignores every other name.
    """

    children = ["starttime", "initinfo", "setuphandlers", "clean", "prerunhandlers", "batchrun",
                "postrunhandlers", "reporthandler", "summary", "abort", "messageenclosures",
                "archivefile", "raskel", "stoptime", "runtime"]
    args_table = (("abort", 0, dict), ("messageEnclosures", 0, list), ("archivefile", 0, str))

    def __init__(self):
        self.tag = "testsuite"
        self.starttime = get_time()
        self.initinfo = SuiteInitInfo()
        self.setuphandlers = []
        self.clean = None
        self.prerunhandlers = []
        self.batchrun = BatchRun()
        self.postrunhandlers = []
        self.reporthandler = None
        self.summary = Summary()
        self.abort = None
        self.messageenclosures = []
        self.archivefile = None
        self.raskel = RaskelBlock()
        self.stoptime = get_time()
        self.runtime = self.stoptime - self.starttime

    def xml(self):
        """The testsuite's XML text."""
        return self.to_xml()

    def get_infrahandler(self, tag, name):
        """The "setupHandler", "prerunHandler", "postrunHandler" or
        "reportHandler" section of that name, else None."""
        return find_handler(self, _HANDLER_LISTS, tag, name)

    @plans_nothing_unasked
    def _updates(self, fields):
        updates = copied(self, ("archivefile",), fields)
        if "abort" in fields:
            abort = made(SuiteHalt, fields["abort"], "abort")
            updates.append(partial(setattr, self, "abort", abort))
        if fields.get("messageEnclosures") is not None:
            enclosures = [_enclosure(location) for location in fields["messageEnclosures"]]
            updates.append(partial(self.messageenclosures.extend, enclosures))
        return updates


def _enclosure(location):
    enclosure = MessageEnclosure()
    enclosure.location = location
    return enclosure
