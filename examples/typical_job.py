"""Drives a report server through a typical job and leaves its reports.

The runner (this program without arguments) starts a report server on
127.0.0.1 with a logs directory, opens the testsuite, a clean phase and the
job execution, then starts a chain of client processes (this program again,
with a role) that report into the same server as a job's harness would:

- "plan" opens a test script and a testcase, sets its result, closes it and
  starts "probe";
- "probe" opens a second testcase in that script and starts "child";
- "child" opens a subtest in that testcase, sets its result and starts two
  "segment" processes at once;
- each "segment" opens and closes one section in the subtest.

Each process registers its own client under the client of the process that
started it, and closes what it opened. Back in its own client, the runner
reports a second test script (common setup with a shared part, a testcase
with init and run info, a pre-testcase handler and a section with
checkpoints), closes the job, sets the testsuite summary, asks for the
details and summary reports and stops the server. It prints the logs
directory, which then holds ResultsDetails.xml, ResultsSummary.xml and the
server log.

Any failure ends the program with an error.

Run: python examples/typical_job.py [--logs DIR]
"""
import argparse
import os
import socket
import subprocess
import sys
import tempfile

from velmora.kelvo.client import TavClient
from velmora.kelvo.tavdriver import TavDriver

SERVER = "127.0.0.1"


class Process:
    """One process of the job: its registered client (whose request methods
    send this process's host name and process id), the server's port and the
    logs directory."""

    def __init__(self, port, logs):
        self.client = TavClient(port=port, servername=SERVER)
        self.client.connect()  # under the client of the process that started this one
        self.port = port
        self.logs = logs

    def __getattr__(self, request):
        return getattr(self.client, request)

    def start(self, *roles):
        """Starts this program once per role, all at once, and waits for them."""
        processes = [subprocess.Popen([sys.executable, __file__, role, self.logs, str(self.port)])
                     for role in roles]
        for process in processes:
            if process.wait() != 0:
                sys.exit(f"the {' '.join(roles)} process failed")

    def log(self, name):
        """A log file of the job in the logs directory, with one more line of
        this process; the server measures what each context wrote into it."""
        path = os.path.join(self.logs, name)
        with open(path, "a", encoding="utf-8") as log:
            log.write(f"{name}: written by process {os.getpid()}\n")
        return path


def plan(client):
    script_log = client.log("plan.log")
    client.start_testscript(logfilepath=script_log, taskid="task1")
    client.set_initinfo(script={"name": "plan.py", "path": "/tests"}, pargs="--fast")
    client.start_testcase(tcid="testcase1", logfilepath=client.log("plan.log"))
    client.log("plan.log")
    client.set_result(result={"mode": "override", "value": "passed"})
    client.stop_testcase()
    client.start("probe")
    client.stop_testscript()


def probe(client):
    client.start_testcase(tcid="testcase2", logfilepath=client.log("probe.log"))
    client.log("probe.log")
    client.start("child")
    client.set_result(result={"mode": "override", "value": "passed"})
    client.add_customentry(name="probe", value="done")
    client.stop_testcase()


def child(client):
    client.start_subtest(subtcid="subtest2", logfilepath=client.log("child.log"))
    client.log("child.log")
    client.set_result(result={"mode": "override", "value": "failed"})
    client.start("segment", "segment")
    client.stop_subtest()


def segment(client):
    section = f"section-{os.getpid()}"
    client.start_trialsegment(sectionid=section, logfilepath=client.log("segment.log"))
    client.set_runinfo(comment=f"{section} ran")
    client.log("segment.log")
    client.stop_trialsegment(result={"mode": "override", "value": "passed"})


def second_script(client):
    script_log = client.log("runner.log")
    client.start_testscript(logfilepath=script_log, taskid="task2")
    client.set_initinfo(script={"name": "second.py", "path": "/tests"})
    client.start_commonsetup(logfilepath=script_log, description="bring up the bed")
    client.start_sharedpart(name="connect")
    client.stop_sharedpart(result={"mode": "override", "value": "passed"})
    client.stop_commonsetup(result={"mode": "override", "value": "passed"})
    client.start_testcase(tcid="testcase3", logfilepath=client.log("runner.log"))
    client.set_initinfo(swversion="1.2.3", description="checks the second feature")
    client.set_result(result={"mode": "override", "value": "passed"})
    client.add_customentry(name="build", value="1234")
    client.start_pretestcasehandler(name="prepare")
    client.stop_pretestcasehandler()
    client.start_trialsegment(sectionid="test", logfilepath=client.log("runner.log"))
    client.log("runner.log")
    client.add_checkpoint(name="reachable", result="Pass")
    client.add_checkpoint(name="answers", result="Pass")
    client.get_tc_result(tcid="testcase3")
    client.stop_trialsegment(result={"mode": "override", "value": "passed"})
    client.stop_testcase()
    client.stop_testscript()


def runner(logs):
    driver = TavDriver(logs, "kelvo.log")
    _, port, _ = driver.start_server()
    try:
        client = Process(port, logs)
        client.start_testsuite(name="typical job", submitter="runner",
                               archivefile="typical-job.tgz")
        client.add_orvo_packages(packages=[["core", "1.0"], ["tools", "2.1"]])
        client.set_raskel(dnsname="raskel.example",
                          attributes=[{"name": "area", "value": "typical"}])
        client.start_clean()
        client.set_initinfo(script="clean.sh", pargs="--all")
        client.set_runinfo(comment="the bed was cleaned")
        client.stop_clean()
        client.set_initinfo(image="image-1.0", testbed="bed1", release="r1",
                            host=socket.gethostname())
        client.set_orvo(path="/orvo/typical", version="1.0")
        client.start_batchrun()
        client.start("plan")
        second_script(client)
        client.stop_batchrun(num_tasks=2)
        # The runner sets the testsuite's counters from its own tally, which
        # here agrees with what the server rolled up.
        counted = client.get_summary_detail()
        client.set_summary(passed=counted["passed"], failed=counted["failed"])
        client.stop_testsuite()
        client.generate_xml_reports()
    finally:
        driver.terminate_server()
    print(f"Reports of the job in {logs}:")
    for name in ("ResultsDetails.xml", "ResultsSummary.xml", "kelvo.log"):
        print(f"  {os.path.join(logs, name)}")


ROLES = {"plan": plan, "probe": probe, "child": child, "segment": segment}


def main():
    if len(sys.argv) == 4 and sys.argv[1] in ROLES:
        role, logs, port = sys.argv[1:]
        ROLES[role](Process(int(port), logs))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--logs", help="the logs directory (default: a new temporary one)")
    logs = os.path.abspath(parser.parse_args().logs or tempfile.mkdtemp(prefix="kelvo-job-"))
    runner(logs)


if __name__ == "__main__":
    main()
