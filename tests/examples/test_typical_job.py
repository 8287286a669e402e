"""The example that drives a real server through a typical job with a chain
of client processes and leaves both reports in its logs directory."""
import os
import pathlib
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

import velmora

EXAMPLE = pathlib.Path(__file__).parents[2] / "examples" / "typical_job.py"


@pytest.mark.slow
def test_the_typical_job_leaves_both_reports(tmp_path):
    logs = tmp_path / "logs"
    # The chain's processes import the package from where this test does.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(velmora.__file__)))
    finished = subprocess.run([sys.executable, str(EXAMPLE), "--logs", str(logs)], env=env,
                              capture_output=True, text=True, timeout=120)
    assert finished.returncode == 0, finished.stderr
    assert f"Reports of the job in {logs}:" in finished.stdout
    summary = ET.parse(logs / "ResultsSummary.xml").getroot()
    assert (summary.findtext("jobName"), summary.findtext("passed"), summary.findtext("failed"),
            summary.findtext("total")) == ("typical job", "4", "1", "5")
    details = ET.parse(logs / "ResultsDetails.xml").getroot()
    namespace = {"k": details.tag[1:].split("}")[0]}
    ids = [element.text for element in details.iterfind(".//k:idtypevalue", namespace)]
    assert ids[:3] == ["testcase1", "testcase2", "subtest2"] and "testcase3" in ids
    subtest = details.find(".//k:subtest", namespace)
    assert len(subtest.findall("k:section", namespace)) == 2
