"""Sample client: opens a subtest in the testcase of sampleProbeRun, sets its
result, runs two sampleSegmentRun programs at the same time and closes the
subtest once both have ended.

Run as: sampleChildRun.py --subtcid SUBTCID --port PORT --servername HOST
"""
import sys

from velmora.kelvo.samplechain import connected_client, log_file_path, own_id, run_programs


def main():
    subtcid = own_id("-t", "--subtcid", help="subtcid to be used by the subtest")
    client = connected_client()
    client.start_subtest(subtcid=subtcid, logfilepath=log_file_path(), variance="MyVariance",
                         id={"name": "aName", "md5": "123123"}, name="aName")
    client.set_result(result={"mode": "override", "value": "passed"})
    failure = run_programs(client, ("sampleSegmentRun", "--sectionid", "section1"),
                           ("sampleSegmentRun", "--sectionid", "section2"))
    client.stop_subtest()
    return failure


if __name__ == "__main__":
    sys.exit(main())
