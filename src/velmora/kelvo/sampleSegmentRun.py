"""Sample client, last of the chain: opens and closes one section in the
subtest of sampleChildRun. Two of them run at the same time, each with its
own client, so each closes its own section.

Run as: sampleSegmentRun.py --sectionid SECTIONID --port PORT --servername HOST
"""
from velmora.kelvo.samplechain import connected_client, log_file_path, own_id


def main():
    sectionid = own_id("-sid", "--sectionid", help="sectionid to be used by the section")
    client = connected_client()
    client.start_trialsegment(sectionid=sectionid, logfilepath=log_file_path(),
                              xref={"file": "/init/info/file", "line": 30})
    client.stop_trialsegment()


if __name__ == "__main__":
    main()
