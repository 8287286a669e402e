"""The job-runner simulator: starts a report server of its own and drives a
whole job through one client, with fixed sample data.

It opens the testsuite "job1" with its packages, test-management block and
clean phase, opens the batch run and runs the sample client chain in it
(samplePlanRun and the programs it starts), then runs a test script of its
own, closes everything, prints the testsuite's summary, has the details and
summary reports written and terminates the server. The server log, the
reports and the log file that every context names stay in a fresh logs
directory, which it prints first and, so that it does not scroll away,
again as its last line.

Run it as `kelvo-simulate` or `python -m velmora.kelvo.dravel_mock`.
"""
import os
import sys
import tempfile
import time

from velmora.kelvo import setup_logger
from velmora.kelvo.client import TavClient
from velmora.kelvo.samplechain import LOGFILE_VARIABLE, log_file_path, run_programs
from velmora.kelvo.tavdriver import TavDriver

TESTCASE_INITINFO = {
    "name": "initinfo_name",
    "description": "initinfo_description",
    "fwversion": "initinfo_fwversion",
    "hwversion": "initinfo_hwversion",
    "swversion": "initinfo_swversion",
    "tstversion": "initinfo_tstversion",
    "interface": "initinfo_interface",
    "platform": "platform",
    "pargs": "initinfo_pargs",
    "specimen": "initinfo_specimen",
    "logfile": {"begin": "55", "size": "10"},
    "xref": {"file": "/init/info/file", "lone": "30"},
    "id": {"variance": "id_variance", "testplan": "id_testplan"},
}


def open_testsuite(client):
    """The testsuite with its packages, test-management block, clean phase,
    init info and automation tree; leaves the testsuite current."""
    client.start_testsuite(name="job1", submitter="rigkeeper", archivefile="somedir/somefile.log")
    client.add_orvo_packages(packages=[("Linkward", "1.1"), ("corvane", "1.2")])
    client.set_raskel(dnsname="raskel.example", post={"status": "aStatus", "cmd": "aCmd"},
                      bgPost=False,
                      attributes=[{"name": "input_a", "value": "value_a"},
                                  {"name": "input_b", "value": "value_b"},
                                  {"name": "input_c", "value": "value_c"}])
    client.start_clean()
    time.sleep(0.4)
    client.set_initinfo(script="aScript", pargs="pargs")
    client.set_runinfo(comment="aComment")
    client.stop_clean()
    client.set_initinfo(host="aHost",
                        params={"cli": "aCli", "errors": "10", "reason": "aReason",
                                "type": "aReportType",
                                "faultwatch": {"alignment": True, "traceback": False}})
    client.set_orvo(path="/aPath/", version="5.3.0", packages=[("aPackage", "1.0")])


def run_own_testscript(client):
    """The runner's own test script: a common setup with a shared part and a
    testcase with a handler section and a section with two checkpoints."""
    client.start_testscript(logfilepath=log_file_path())
    client.set_initinfo(script={"version": "1.1"})
    client.start_commonsetup(logfilepath=log_file_path())
    client.start_sharedpart(name="comsubsec1")
    client.stop_sharedpart()
    client.stop_commonsetup()
    client.start_testcase(tcid="some_tc_id1", logfilepath=log_file_path(),
                          comment="starting our beautiful testcase2")
    client.set_initinfo(**TESTCASE_INITINFO)
    client.set_result(result={"mode": "override", "value": "passed"})
    client.add_customentry(name="aCustomEntryName", value="aSuperValue")
    client.start_pretestcasehandler(name="apretestcasehandler")
    client.stop_pretestcasehandler()
    client.start_trialsegment(sectionid="aTestcaseSection", logfilepath=log_file_path(),
                              xref={"file": "/init/info/file", "line": 30})
    client.add_checkpoint(name="aTestcaseaCheckpoint", result="Pass")
    client.add_checkpoint(name="aTestcaseCheckpoint2", result="Pass")
    client.get_tc_result(tcid="some_tc_id1")
    client.stop_trialsegment()
    client.stop_testcase()
    client.stop_testscript()


def run_job(client):
    """The whole job through the connected runner's client. Returns None, or
    the text that says which program of the chain failed."""
    open_testsuite(client)
    client.start_batchrun()
    chain_failure = run_programs(client, ("samplePlanRun",))
    run_own_testscript(client)
    client.stop_batchrun()
    summary = client.get_summary_detail()
    print(summary)
    print(type(summary))
    client.set_summary(passed=1, failed=4, skipped=1)
    client.stop_testsuite()
    print(client.get_summary_detail())
    client.generate_xml_reports()
    return chain_failure


def name_contexts_log_file(logsdir):
    """Makes the log file that every context of the job names, in the logs
    directory, and names it to the sample programs that the job starts."""
    path = os.path.join(logsdir, "contexts.log")
    with open(path, "w") as log:
        log.write("The log file of the job's contexts.\n")
    os.environ[LOGFILE_VARIABLE] = path


def main():
    setup_logger()
    logsdir = tempfile.mkdtemp(prefix="new_kelvo-")
    where = f"Server log and reports: {logsdir}"
    print(where)
    name_contexts_log_file(logsdir)
    driver = TavDriver(logsdir=logsdir, logfilename="logfile.log")
    try:
        _, port, host = driver.start_server()
        client = TavClient(port=port, servername=host)
        client.connect()
        return run_job(client)
    finally:
        # The server never outlives the simulator, whatever failed.
        driver.terminate_server()
        print(where)


if __name__ == "__main__":
    sys.exit(main())
