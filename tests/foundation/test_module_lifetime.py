"""Element classes and module functions keep working after their module has
left sys.modules: each module's state has one owner that keeps it alive."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

import velmora

# Imports what the use needs, drops the module from sys.modules and its
# package, collects it, reuses the freed memory, then runs the use.
DROP_THEN_USE = """
import gc, importlib, sys
import xml.etree.ElementTree as ET
dropped, setup, use = sys.argv[1:]
module = importlib.import_module(dropped)
exec(setup)
package, _, leaf = dropped.rpartition(".")
del sys.modules[dropped]
delattr(sys.modules[package], leaf)
del module
gc.collect()
churn = [{} for _ in range(10000)]
try:
    exec(use)
except Exception as error:
    print(type(error).__name__)
else:
    print("done")
"""


def run_after_drop(dropped, setup, use):
    source_root = str(Path(velmora.__file__).parents[1])
    env = dict(os.environ, PYTHONPATH=source_root)
    dev_mode = ["-X", "dev"] if sys.flags.dev_mode else []
    done = subprocess.run([sys.executable, *dev_mode, "-c", DROP_THEN_USE, dropped, setup, use],
                          capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout


def render_class(name):
    return f"cls = getattr(module, {name!r})", "cls().generate_dom(ET.Element('parent'))"


@pytest.mark.parametrize("module, class_name", [
    ("velmora.kelvo.clean", "Clean"),
    ("velmora.kelvo.handlers", "InfraHandlerSection"),
    ("velmora.kelvo.testscript.trialsegment", "TrialSegment"),
    ("velmora.kelvo.testscript.sharedpart", "SharedPart"),
    ("velmora.kelvo.testscript.trialstage", "TrialStage"),
    ("velmora.kelvo.runinfo.abort", "Abort"),
    ("velmora.kelvo.zindo.zindosetup", "ZindoSetup"),
    ("velmora.kelvo.infra", "ErrorType"),
    ("velmora.kelvo.infra", "Pause"),
    ("velmora.kelvo.results.summary", "Summary"),
    ("velmora.kelvo.testscript.planhalt", "PlanHalt"),
], ids=["module-globals", "handlers", "trialsegment", "sharedpart", "trialstage",
        "stamped-field", "element-field", "leaf-elements", "leaf-stamped", "summary",
        "planhalt"])
def test_class_outlives_its_module_entry(module, class_name):
    assert run_after_drop(module, *render_class(class_name)) == "done\n"


# Each module that reads its own globals, used through what was kept of it.
USES = {
    "foundation element": ("velmora.kelvo.toplevel.kelvonode",
                           "from velmora.kelvo.infra import Checkpoint",
                           "Checkpoint().get_logging_mode()", "done"),
    "argument checker": ("velmora.kelvo.utils.paramchecker",
                         "from velmora.kelvo.infra import Image",
                         "Image().set_args(directory='d')", "MissingArgError"),
    "faults": ("velmora.kelvo.exceptions.kelvo_faults",
               "TestcaseNotFound = module.TestcaseNotFound",
               "TestcaseNotFound(3)", "done"),
    "decorator": ("velmora.kelvo.toplevel.decorators", "log_it = module.log_it",
                  "log_it(len)('abc')", "done"),
    "fault watch": ("velmora.kelvo.tsinitinfo.params.report.faultwatch",
                    "FaultWatch = module.FaultWatch",
                    "FaultWatch(alignment=1)", "InvalidOptionError"),
    "leaf log file": ("velmora.kelvo.infra", "LogFile = module.LogFile",
                      "LogFile().generate_dom(ET.Element('p'))", "done"),
}


@pytest.mark.parametrize("module, setup, use, outcome", USES.values(), ids=USES.keys())
def test_module_state_outlives_its_module_entry(module, setup, use, outcome):
    assert run_after_drop(module, setup, use) == outcome + "\n"
