"""Element classes keep working after their module has left sys.modules."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

import velmora

# Drops the module from sys.modules and its package, collects it, reuses the
# freed memory, then makes and renders an element of a class kept from it.
DROP_THEN_USE = """
import gc, importlib, sys
import xml.etree.ElementTree as ET
name, class_name = sys.argv[1:]
module = importlib.import_module(name)
cls = getattr(module, class_name)
package, _, leaf = name.rpartition(".")
del sys.modules[name]
delattr(sys.modules[package], leaf)
del module
gc.collect()
churn = [{} for _ in range(10000)]
cls().generate_dom(ET.Element("parent"))
print("rendered")
"""


@pytest.mark.parametrize("module, class_name", [
    ("velmora.kelvo.clean", "Clean"),
    ("velmora.kelvo.handlers", "InfraHandlerSection"),
    ("velmora.kelvo.testscript.trialsegment", "TrialSegment"),
    ("velmora.kelvo.testscript.sharedpart", "SharedPart"),
    ("velmora.kelvo.testscript.trialstage", "TrialStage"),
    ("velmora.kelvo.runinfo.abort", "Abort"),
    ("velmora.kelvo.zindo.zindosetup", "ZindoSetup"),
], ids=["module-globals", "handlers", "trialsegment", "sharedpart", "trialstage",
        "stamped-field", "element-field"])
def test_class_outlives_its_module_entry(module, class_name):
    source_root = str(Path(velmora.__file__).parents[1])
    env = dict(os.environ, PYTHONPATH=source_root)
    done = subprocess.run([sys.executable, "-c", DROP_THEN_USE, module, class_name],
                          capture_output=True, text=True, env=env)
    assert (done.returncode, done.stdout) == (0, "rendered\n"), done.stderr
