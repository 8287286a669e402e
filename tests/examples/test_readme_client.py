"""The client guide in the README: its example program runs as written
and leaves the reports where the guide says."""
import os
import pathlib
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

import velmora

README = pathlib.Path(__file__).parents[2] / "README.md"


def guide_program():
    """The first Python block of the README's "Writing a client" section."""
    guide = README.read_text(encoding="utf-8").split("## Writing a client", 1)[1]
    return re.search(r"```python\n(.*?)```", guide, re.S).group(1)


@pytest.mark.slow
def test_the_client_guide_program_leaves_its_reports(tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path),
               PYTHONPATH=os.path.dirname(os.path.dirname(velmora.__file__)))
    finished = subprocess.run([sys.executable, "-c", guide_program()], env=env, cwd=tmp_path,
                              capture_output=True, text=True, timeout=120)
    assert finished.returncode == 0, finished.stderr
    logsdir = pathlib.Path(finished.stdout.splitlines()[-1])
    assert logsdir.parent == tmp_path
    for name in ("ResultsDetails.xml", "ResultsSummary.xml", "xunit.xml", "report.html",
                 "log.html", "kelvo.log"):
        assert (logsdir / name).stat().st_size > 0, name
    summary = ET.parse(logsdir / "ResultsSummary.xml").getroot()
    assert (summary.findtext("jobName"), summary.findtext("passed")) == ("nightly", "1")
    assert "tc1" in (logsdir / "log.html").read_text(encoding="utf-8")
