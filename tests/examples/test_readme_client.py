"""The client guide in the README: its example program runs as written
and leaves the reports where the guide says."""
import os
import pathlib
import re
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ET

import pytest

import velmora
from velmora.kelvo.client import TavClient
from velmora.kelvo.tavdriver import TavDriver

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


def registration_program():
    """The README's example of a process that no reporting process started."""
    guide = README.read_text(encoding="utf-8").split("**A process that no reporting", 1)[1]
    return textwrap.dedent(re.search(r"```python\n(.*?)  ```", guide, re.S).group(1))


@pytest.mark.slow
def test_the_registration_example_reports_from_a_process_the_runner_did_not_start(tmp_path):
    log = tmp_path / "script.log"
    log.write_text("script log\n")
    driver = TavDriver(str(tmp_path / "logs"), "kelvo.log")
    _, port, host = driver.start_server()
    try:
        runner = TavClient(port=port, servername=host)
        runner.connect()
        runner.start_testsuite(name="nightly", submitter="qa", archivefile="n.tgz")
        runner.start_batchrun()
        runner.start_testscript(logfilepath=str(log), taskid="task1")
        env = dict(os.environ, KELVO_PORT=str(port), KELVO_SERVER=host,
                   KELVO_RUNNER_PID=str(os.getpid()), KELVO_LOG=str(log),
                   PYTHONPATH=os.path.dirname(os.path.dirname(velmora.__file__)))
        # Started by a shell, which never registers.
        finished = subprocess.run(["sh", "-c", '"$0" -c "$1"', sys.executable,
                                   registration_program()],
                                  env=env, capture_output=True, text=True, timeout=60)
        assert finished.returncode == 0, finished.stderr
        runner.stop_testscript()
        runner.stop_batchrun(num_tasks=1)
        runner.stop_testsuite()
        runner.generate_xml_reports()
    finally:
        driver.terminate_server()
    details = ET.parse(tmp_path / "logs" / "ResultsDetails.xml").getroot()
    (case,) = details.findall(".//{*}testcase")
    assert (case.find("{*}initinfo/{*}id").get("name"), case.findtext("{*}result")) == (
        "from_shell", "passed")
