"""Sample client: opens a testcase in the test script of samplePlanRun, runs
sampleChildRun inside it, then sets its result and closes it.

Run as: sampleProbeRun.py --tcid TCID --port PORT --servername HOST
"""
import sys

from velmora.kelvo.samplechain import connected_client, log_file_path, own_id, run_programs


def main():
    tcid = own_id("-t", "--tcid", help="tcid to be used by the testcase")
    client = connected_client()
    client.start_testcase(tcid=tcid, logfilepath=log_file_path(),
                          comment="starting our beautiful testcase2")
    # Kept open while the child runs, so the child's subtest lands in it.
    failure = run_programs(client, ("sampleChildRun", "--subtcid", "subtest2"))
    client.set_result(result={"mode": "override", "value": "failed"})
    client.add_customentry(name="aCustomEntryName", value="aSuperValue")
    client.stop_testcase()
    return failure


if __name__ == "__main__":
    sys.exit(main())
