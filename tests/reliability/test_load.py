"""The server under load: 32 client processes report at once, each opening
and closing testcases, sections and steps with results. No request is reset
or lost: every client gets every answer, every context it opened is in the
details report with the result it sent, and the summary report counts
exactly the testcase results that were sent."""
import collections
import json
import pathlib
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

pytestmark = pytest.mark.slow

CLIENT = pathlib.Path(__file__).with_name("load_client.py")
CLIENTS = 32
# Six requests a testcase and three more: 2,001 requests a client, 64,032 in all.
TESTCASES = 333
RUNNER = {"clienthost": "127.0.0.1", "pid": "runner"}
# The summary report's counter of each result value.
COUNTERS = ["passed", "failed", "skipped", "blocked", "errored", "aborted", "passx", "unknown"]


def start_clients(port, log):
    """The client processes, started and waiting for the word to go."""
    return [subprocess.Popen([sys.executable, str(CLIENT), str(port), RUNNER["pid"],
                              f"client{number}", str(TESTCASES), str(log)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
            for number in range(CLIENTS)]


def run_together(clients):
    """Lets every client go at once; returns what each one sent."""
    for client in clients:
        client.stdin.write("go\n")
        client.stdin.flush()
    sent = {}
    for client in clients:
        output, errors = client.communicate(timeout=600)
        assert client.returncode == 0, errors
        sent.update(json.loads(output))
    return sent


def reported(details):
    """Per testcase id in the details report: the results of the testcase,
    of its one section and of that section's one step."""
    root = ET.parse(details).getroot()
    ns = {"k": root.tag[1:].split("}")[0]}
    found = {}
    for testcase in root.iterfind(".//k:testscript/k:testcase", ns):
        (section,) = testcase.findall("k:section", ns)
        (step,) = section.findall("k:step", ns)
        found[testcase.findtext("k:initinfo/k:id/k:idtypevalue", namespaces=ns)] = [
            element.findtext("k:result", namespaces=ns) for element in (testcase, section, step)]
    return found


def test_32_clients_at_once_lose_no_request_and_no_result(served, driver, tmp_path):
    log = tmp_path / "job.log"
    log.write_text("the job's log\n")
    served.register_client(RUNNER["clienthost"], RUNNER["pid"], "none", "0")
    served.start_testsuite(dict(RUNNER, name="load", submitter="s", user="u", archivefile="a"))
    served.start_batchrun(RUNNER)

    sent = run_together(start_clients(driver.port, log))

    assert len(sent) == CLIENTS * TESTCASES
    assert served.get_stack_size({}) == 2
    served.stop_batchrun(RUNNER)
    served.stop_testsuite(RUNNER)
    served.generate_xml_reports(RUNNER)
    logs = pathlib.Path(driver._logsdir)
    assert reported(logs / "ResultsDetails.xml") == sent
    summary = ET.parse(logs / "ResultsSummary.xml").getroot()
    counted = collections.Counter(testcase for testcase, _, _ in sent.values())
    assert {name: int(summary.findtext(name)) for name in COUNTERS} == {
        name: counted[name] for name in COUNTERS}
    assert int(summary.findtext("total")) == len(sent)
