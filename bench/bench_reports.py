"""The report request: generate_xml_reports against the reference pipeline.

Builds a generated job (scripts x testcases x sections, each section with
nested steps) from the real element classes as the report tree of a driver,
starts the driver's server (whose forked child holds that tree) and sends it
one `generate_xml_reports` request over XML-RPC, which writes
ResultsDetails.xml and ResultsSummary.xml into the logs directory. In the
same run, a forked child of this process writes the same tree to a file
through the reference pipeline (ElementTree built by `generate_dom`,
`ET.tostring`, `minidom.parseString`, `toprettyxml(indent="  ")`). It checks
that both details files are equal and prints both times, the peak memory
growth of the process that wrote each file, and the ratios.

The request is sent twice and the second is measured (see
`request_in_server`). Peak memory growth is the rise of a process's peak
resident set (VmHWM) during the write, after the peak was reset to the
resident set just before it, read from /proc: for the request, that of the
server child. The kernel keeps these counts to some tens of kilobytes, so a
growth below that reads as 0.

Run: PYTHONPATH=src python bench/bench_reports.py [--quick]
"""
import gc
import os
import sys
import tempfile
import time
import xml.dom.minidom
import xml.etree.ElementTree as ET
import xmlrpc.client

from bench_report_writer import build_job
from benchargs import command_line, run_size
from velmora.kelvo.tavdriver import TavDriver

SIZES = {"full": (200, 100, 3, 2), "quick": (4, 5, 3, 2)}
TARGET_SPEEDUP = 30
TARGET_MEMORY_SHARE = 0.10  # of the details file's size


def memory_of(pid):
    """The resident set and its peak (VmRSS, VmHWM) of a process, in bytes."""
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                fields[name] = int(value.split()[0]) * 1024
    return fields["VmRSS"], fields["VmHWM"]


def reset_peak(pid):
    """Lets the peak resident set start again from the current one."""
    with open(f"/proc/{pid}/clear_refs", "w") as clear_refs:
        clear_refs.write("5")


def measured(pid, run):
    """The seconds that `run()` takes and the peak growth of process `pid` meanwhile."""
    reset_peak(pid)
    _, before = memory_of(pid)  # the peak starts again from the resident set
    started = time.perf_counter()
    run()
    elapsed = time.perf_counter() - started
    return elapsed, max(0, memory_of(pid)[1] - before)


def reference_write(root, path):
    text = ET.tostring(root.generate_dom())
    with open(path, "w") as file:
        file.write(xml.dom.minidom.parseString(text).toprettyxml(indent="  "))


def reference_in_child(root, path):
    """Runs the reference pipeline in a forked child, which starts from the
    same built tree; returns its seconds and peak growth."""
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reader)
        gc.collect()
        elapsed, growth = measured(os.getpid(), lambda: reference_write(root, path))
        os.write(writer, f"{elapsed} {growth}".encode())
        os._exit(0)
    os.close(writer)
    with os.fdopen(reader) as result:
        elapsed, growth = result.read().split()
    os.waitpid(pid, 0)
    return float(elapsed), int(growth)


def request_in_server(root, logs):
    """Sends generate_xml_reports twice to a server whose child holds the
    tree; returns the seconds of the first and second request and the server
    child's peak growth during the second.

    The child inherits the tree from this process, so the first request also
    pays for copying every page of the tree that it touches (copy on write),
    which a server that built its tree itself never does; the second request
    is the one a server at the end of a job serves."""
    driver = TavDriver(logs, "kelvo.log")
    driver._kelvo = root
    gc.collect()
    pid, port, _ = driver.start_server()
    try:
        server = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}/RPC2", allow_none=True)
        request = {"clienthost": "bench", "pid": "1"}
        first, _ = measured(pid, lambda: server.generate_xml_reports(request))
        return (first, *measured(pid, lambda: server.generate_xml_reports(request)))
    finally:
        driver.terminate_server()


def main():
    args = command_line(__doc__).parse_args()
    size = SIZES[run_size(args)]

    started = time.perf_counter()
    root = build_job(*size)
    print("job: %d scripts x %d testcases x %d sections, steps %d deep; built in %.2f s"
          % (*size, time.perf_counter() - started))

    with tempfile.TemporaryDirectory(prefix="bench-reports-") as work:
        logs = os.path.join(work, "logs")
        reference_path = os.path.join(work, "reference.xml")
        reference_time, reference_peak = reference_in_child(root, reference_path)
        first_time, request_time, request_peak = request_in_server(root, logs)
        details = os.path.join(logs, "ResultsDetails.xml")
        with open(details, "rb") as ours, open(reference_path, "rb") as theirs:
            if ours.read() != theirs.read():
                sys.exit("FAIL: the details report differs from the reference text")
        size_of_file = os.path.getsize(details)

    print("details report: %.1f MB, equal to the reference" % (size_of_file / 1e6))
    row = "%-30s %8.3f s   peak +%8.1f MB"
    print(row % ("generate_xml_reports (server)", request_time, request_peak / 1e6))
    print(row % ("reference pipeline", reference_time, reference_peak / 1e6))
    print("(the first request after the fork took %.3f s)" % first_time)
    speedup = reference_time / request_time
    share = request_peak / size_of_file
    print("the request is %.1fx faster than the reference; the server's peak grows by %.1f%% "
          "of the report's size (reference: %.0f%%)"
          % (speedup, 100 * share, 100 * reference_peak / size_of_file))
    if not args.quick:
        if speedup < TARGET_SPEEDUP:
            print("below the speed target of %dx" % TARGET_SPEEDUP)
        if share >= TARGET_MEMORY_SHARE:
            print("above the memory target of %d%% of the report's size"
                  % (100 * TARGET_MEMORY_SHARE))


if __name__ == "__main__":
    main()
