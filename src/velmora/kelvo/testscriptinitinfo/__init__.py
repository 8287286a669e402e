"""Report elements: testscriptinitinfo. `ScriptInitInfo` is the init
information of a test script."""
from functools import partial

from velmora.kelvo.infoelement import InfoElement, copied, handed_on, plans_nothing_unasked
from velmora.kelvo.infra import LogFile
from velmora.kelvo.testscriptinitinfo.script import Script


class ScriptInitInfo(InfoElement):
    """What a test script runs: its task id, script, arguments, log file and
    the plan hooks declared for it (`tavhandlers`, appended by the driver).

    `set_args` takes "taskid" and "pargs" (texts), "script" (a sub-struct for
    the script element, or a text that names the script) and "logfile" (a
    sub-struct for the log-file section); it ignores every other name.
    """

    children = ["taskid", "script", "pargs", "logfile", "tavhandlers"]
    args_table = (("taskid", 0, str), ("pargs", 0, str), ("script", 0, [dict, str]),
                  ("logfile", 0, dict))

    def __init__(self, logfilepath=""):
        self.tag = "initinfo"
        self.taskid = None
        self.script = Script()
        self.pargs = None
        # An empty path is the section's own default: given by keyword, it
        # costs the native constructor more than the rest of the element.
        empty_path = type(logfilepath) is str and not logfilepath
        self.logfile = LogFile() if empty_path else LogFile(filepath=logfilepath)
        self.tavhandlers = []

    @plans_nothing_unasked
    def _updates(self, fields):
        updates = copied(self, ("taskid", "pargs"), fields)
        if "script" in fields:
            script = fields["script"]
            if isinstance(script, str):
                updates.append(partial(setattr, self.script, "name", script))
            else:
                updates.append(handed_on(self.script, script, "script"))
        if "logfile" in fields:
            updates.append(handed_on(self.logfile, fields["logfile"], "logfile"))
        return updates
