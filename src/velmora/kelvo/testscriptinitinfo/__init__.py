"""Report elements: testscriptinitinfo. `ScriptInitInfo` is the init
information of a test script."""
from functools import partial

from velmora.kelvo.infoelement import (InfoElement, Parameter, fresh_field, handed, instance_field,
                                       target_of, text_fields)
from velmora.kelvo.infra import log_file_of
from velmora.kelvo.testscriptinitinfo.script import Script


def _script_named_or_handed(element, name, value):
    """A text names the script; a sub-struct is handed to it."""
    if isinstance(value, str):
        return partial(setattr, target_of(element, "script"), "name", value)
    return handed(element, name, value)


class ScriptInitInfo(InfoElement):
    """What a test script runs: its task id, script, arguments, log file and
    the plan hooks declared for it (`tavhandlers`, appended by the driver).

    `set_args` takes "taskid" and "pargs" (texts), "script" (a sub-struct for
    the script element, or a text that names the script) and "logfile" (a
    sub-struct for the log-file section); it ignores every other name.
    """

    _init_parameters = (("logfilepath", ""),)
    _rows = (
        instance_field("tag", "initinfo", shown=False),
        # The script renders between the task id and the arguments.
        *text_fields("taskid", on_instance=True),
        *text_fields("pargs", on_instance=True, render=1),
        fresh_field("script", Script, key=[dict, str], apply=_script_named_or_handed),
        fresh_field("logfile", log_file_of, Parameter("logfilepath"), key=dict, render=1),
        fresh_field("tavhandlers", list, render=1),
    )
