"""Sample client, first of the chain: opens a test script in the job runner's
batch run and a testcase in it, closes the testcase, runs sampleProbeRun and
closes the test script.

Run by the job runner as: samplePlanRun.py --port PORT --servername HOST
"""
import sys

from velmora.kelvo.samplechain import connected_client, log_file_path, run_programs


def main():
    client = connected_client()
    client.start_testscript(logfilepath=log_file_path())
    client.start_testcase(tcid="some_tc_id2", logfilepath=log_file_path(),
                          comment="starting our beautiful testcase2")
    client.set_result(result={"mode": "override", "value": "skipped"})
    client.stop_testcase()
    # Closed before the next program starts, so its testcase is a sibling.
    failure = run_programs(client, ("sampleProbeRun", "--tcid", "testcase2"))
    client.stop_testscript()
    return failure


if __name__ == "__main__":
    sys.exit(main())
