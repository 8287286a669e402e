"""Memory of the server child per testcase held, and a soak of one long job.

Client processes (8 by default) register under a runner that holds a
testsuite, a batch run and a test script open, and each opens testcases in
that script over the wire: every testcase with 3 sections of 2 steps each,
results on all of them and log-file sections on a real log file (20 requests
per testcase). The figures are the growth of the server child's resident
memory (VmRSS) per testcase held, and its resident memory after 10,000 and
50,000 testcases. The reference, measured in the same run, is a plain
standard-library XML-RPC server that only keeps every request's struct in a
list: what holding the job's data costs with no report model at all.

Beside them: the bytes that our server's request journal (kelvo.journal in
its logs directory) holds per testcase, and the bytes of the XML-RPC calls
of one testcase's requests as clients send them.

--floor also measures our server with bare stand-ins for the outside
components (init information, its id and run information holding only the
fields that the context elements write and read, in slots): what the
context elements' own fields cost, the floor that no shape of the outside
components goes below.

--soak drives one job of 100,000 testcases, writes the reports at the end and
prints the total time, the request rate and the server child's CPU time per
request of each tenth of the run (the last against the first: neither may
worsen as the tree grows) and the peak resident memory of the server child.
Every client takes its next testcase from a shared counter, so that all of
them work to the end of the run.

Run: PYTHONPATH=src python bench/bench_server_memory.py [--quick | --soak] [--floor]
"""
import argparse
import logging
import multiprocessing
import os
import sys
import tempfile
import time
import xmlrpc.client
from xmlrpc.server import SimpleXMLRPCServer

from benchargs import run_size
from velmora.kelvo.tavdriver import TavDriver

fork = multiprocessing.get_context("fork")
CLIENTS = 8
SIZES = {"quick": [400], "full": [10_000, 50_000], "soak": [100_000]}
TARGET_KB = 12.5
TARGET_RATIO = 0.75  # of the struct-keeping server's growth
ROOT = {"clienthost": "bench", "pid": "runner"}


def resident_bytes(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} for process {pid}")


def cpu_seconds(pid):
    """User and system CPU time of the process so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def testcase_requests(me, tcid, log):
    """The 20 requests of one testcase with 3 sections of 2 steps each."""
    passed = {"result": {"value": "passed"}}
    yield "start_testcase", dict(me, tcid=tcid, logfilepath=log)
    for section in ("setup", "test", "cleanup"):
        yield "start_trialsegment", dict(me, sectionid=section, logfilepath=log)
        for step in ("1", "2"):
            yield "start_trialstage", dict(me, id=step, index=step, name="step " + step,
                                           logfilepath=log, continue_=True)
            yield "stop_trialstage", dict(me, **passed)
        yield "stop_trialsegment", dict(me, **passed)
    yield "stop_testcase", dict(me, **passed)


def taken(following, end):
    """The next testcase number from the shared counter, or None past `end`."""
    with following.get_lock():  # eight processes take from it
        n = following.value
        if n >= end:
            return None
        following.value = n + 1
        return n


def client(port, following, end, log, done):
    """Runs testcases until none is left: every client works to the end of
    the run, so the rate of its last part is the server's, not that of the
    clients that happen to be left."""
    proxy = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}/RPC2", allow_none=True)
    me = {"clienthost": "bench", "pid": str(os.getpid())}
    proxy.register_client(me["clienthost"], me["pid"], ROOT["clienthost"], ROOT["pid"])
    while (n := taken(following, end)) is not None:
        for request, struct in testcase_requests(me, f"tc{n}", log):
            getattr(proxy, request)(struct)
        with done.get_lock():  # eight processes count into it
            done.value += 1


def open_job(proxy, log):
    proxy.register_client(ROOT["clienthost"], ROOT["pid"], "none", "0")
    proxy.start_testsuite(dict(ROOT, name="bench", submitter="b", user="b", archivefile="a"))
    proxy.start_batchrun(dict(ROOT))
    proxy.start_testscript(dict(ROOT, logfilepath=log))


def drive(port, first, count, log, on_progress=None):
    """Runs `count` testcases from CLIENTS processes; calls on_progress(done)."""
    done, following = fork.Value("q", 0), fork.Value("q", first)
    workers = [fork.Process(target=client, args=(port, following, first + count, log, done))
               for _ in range(CLIENTS)]
    for worker in workers:
        worker.start()
    while any(worker.is_alive() for worker in workers):
        time.sleep(0.2)
        if on_progress:
            on_progress(done.value)
    for worker in workers:
        worker.join()
        if worker.exitcode:
            raise SystemExit(f"a client process failed with status {worker.exitcode}")
    if on_progress:
        on_progress(done.value)


class KeepingServer(SimpleXMLRPCServer):
    request_queue_size = 128


def keeping_server(ready):
    """The reference: keeps every request's struct, does nothing else."""
    kept = []
    server = KeepingServer(("127.0.0.1", 0), allow_none=True, logRequests=False)
    server.register_function(lambda *args: kept.append(args), "register_client")
    names = {name for name, _ in testcase_requests({}, "", "")} | {
        "start_testsuite", "start_batchrun", "start_testscript"}
    for name in names:
        server.register_function(lambda struct: kept.append(struct), name)
    ready.put(server.server_address[1])
    server.serve_forever()


def memory_per_testcase(port, pid, sizes, log):
    proxy = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}/RPC2", allow_none=True)
    open_job(proxy, log)
    drive(port, 0, 50, log)
    base, held, figures = resident_bytes(pid), 50, []
    for size in sizes:
        drive(port, held, size - held, log)
        held = size
        now = resident_bytes(pid)
        figures.append((size, now, (now - base) / (size - 50)))
    return figures


def run_reference(sizes, log):
    ready = fork.Queue()
    server = fork.Process(target=keeping_server, args=(ready,), daemon=True)
    server.start()
    try:
        return memory_per_testcase(ready.get(timeout=30), server.pid, sizes, log)
    finally:
        server.terminate()
        server.join()


class BareId:
    """An id with what the elements write and read: its name, type and value."""

    __slots__ = ("attrs", "idtypechoice", "idtypevalue")

    def __init__(self):
        self.attrs = {"name": ""}


class BareInitInfo:
    """An init information with what the elements write and read: its id,
    log-file section, cross reference and name (the description reads as
    empty)."""

    __slots__ = ("id", "logfile", "xref", "name")
    description = ""

    def __init__(self):
        from velmora.kelvo.infra import LogFile, XRef

        self.id, self.logfile, self.xref, self.name = BareId(), LogFile(), XRef(), ""

    def set_args(self, name=None, **others):
        if name is not None:
            self.name = name

    check_args = set_args


class BareRunInfo:
    """A run information that records nothing."""

    __slots__ = ()

    def set_args(self, **fields):
        pass

    check_args = set_args


def use_bare_outside_components():
    """Puts the bare stand-ins in place of the outside classes in every
    module of the package that has bound them (before the server forks)."""
    from velmora.kelvo.initinfo import InitInfo
    from velmora.kelvo.initinfo.id import Id
    from velmora.kelvo.runinfo import RunInfo

    for real, bare in ((InitInfo, BareInitInfo), (Id, BareId), (RunInfo, BareRunInfo)):
        for name, module in list(sys.modules.items()):
            if name.startswith("velmora.") and getattr(module, real.__name__, None) is real:
                setattr(module, real.__name__, bare)


def run_ours(sizes, logsdir, log, bare=False):
    driver = TavDriver(logsdir, "kelvo.log")
    if bare:
        use_bare_outside_components()
    pid, port, _ = driver.start_server()
    try:
        return memory_per_testcase(port, pid, sizes, log)
    finally:
        driver.terminate_server()


def journal_and_call_bytes(logsdir, testcases, log):
    """The journal's bytes per testcase held, and the bytes of one
    testcase's XML-RPC calls (client and script log as in the run)."""
    journal = os.path.getsize(os.path.join(logsdir, "kelvo.journal")) / testcases
    me = {"clienthost": "bench", "pid": str(os.getpid())}
    calls = sum(len(xmlrpc.client.dumps((struct,), request, allow_none=True).encode())
                for request, struct in testcase_requests(me, f"tc{testcases}", log))
    return journal, calls


def soak(count, logsdir, log):
    driver = TavDriver(logsdir, "kelvo.log")
    pid, port, _ = driver.start_server()
    proxy = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}/RPC2", allow_none=True)
    try:
        open_job(proxy, log)
        began, marks = time.perf_counter(), []
        first = (0, began, cpu_seconds(pid))

        def progress(done):
            if done >= (len(marks) + 1) * count // 10:
                marks.append((done, time.perf_counter(), cpu_seconds(pid)))

        drive(port, 0, count, log, progress)
        ran = time.perf_counter() - began
        proxy.stop_testscript(dict(ROOT))
        proxy.stop_batchrun(dict(ROOT))
        proxy.stop_testsuite(dict(ROOT))
        started = time.perf_counter()
        proxy.generate_xml_reports(dict(ROOT))
        reports = time.perf_counter() - started
        peak = resident_bytes(pid, "VmHWM")
    finally:
        driver.terminate_server()
    rates, costs, last = [], [], first
    for done, at, cpu in marks:
        requests = (done - last[0]) * 20
        if not requests:  # a short run passes several tenths between two polls
            continue
        rates.append(requests / (at - last[1]))
        costs.append((cpu - last[2]) / requests * 1e6)
        last = (done, at, cpu)
    print(f"soak: {count} testcases ({count * 20} requests) from {CLIENTS} clients in {ran:.0f} s")
    print("  requests/s per tenth of the run: " + " ".join(f"{rate:.0f}" for rate in rates))
    print(f"  last tenth / first tenth: {rates[-1] / rates[0]:.2f}")
    # The VM's speed varies over minutes; the server's CPU time per request
    # shows whether the work of a request grows with the tree.
    print("  server CPU us per request per tenth: " + " ".join(f"{cost:.0f}" for cost in costs))
    print(f"  last tenth / first tenth: {costs[-1] / costs[0]:.2f}")
    print(f"  reports written in {reports:.1f} s; peak resident memory {peak / 2**20:.0f} MiB")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--quick", action="store_true", help="a small smoke run")
    mode.add_argument("--soak", action="store_true", help="one job of 100,000 testcases")
    parser.add_argument("--floor", action="store_true",
                        help="also measure the server with bare outside components")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        log = os.path.join(folder, "job.log")
        with open(log, "w") as stream:
            stream.write("job log\n")
        if args.soak:
            soak(SIZES["soak"][0], folder, log)
            return
        sizes = SIZES[run_size(args)]
        ours = run_ours(sizes, folder, log)
        journal, calls = journal_and_call_bytes(folder, sizes[-1], log)
        reference = run_reference(sizes, log)
        logging.getLogger("velmora.kelvo").handlers.clear()
        # Last: the stand-ins stay in this process's modules.
        floor = run_ours(sizes, folder, log, bare=True) if args.floor else []
    print("testcase: 3 sections x 2 steps, results and log-file sections, over the wire")
    for (size, rss, per), (_, ref_rss, ref_per) in zip(ours, reference):
        print(f"  {size:>6} testcases: server {rss / 2**20:6.0f} MiB, {per / 1024:5.1f} KB each;"
              f" struct-keeping server {ref_rss / 2**20:5.0f} MiB, {ref_per / 1024:5.1f} KB each;"
              f" ratio {per / ref_per:.2f}")
        print("  " + verdict(per, ref_per, args.quick))
    print(f"  request journal: {journal:.0f} bytes per testcase on disk; the testcase's"
          f" {len(list(testcase_requests({}, '', '')))} XML-RPC calls: {calls} bytes")
    for size, rss, per in floor:
        print(f"  {size:>6} testcases with bare outside components: server {rss / 2**20:6.0f} MiB,"
              f" {per / 1024:5.1f} KB each (the floor of the context elements' own fields)")


def verdict(per_testcase, reference_per_testcase, quick):
    """Whether the growth per testcase meets the target and stays below the
    share of the struct-keeping server's that it may reach. A quick run
    holds too few testcases for its growth per testcase to say that."""
    if quick:
        return (f"a quick run is too small to judge against the target of at most {TARGET_KB} KB"
                " each; a full run judges it")
    met = per_testcase <= TARGET_KB * 1024
    below = per_testcase <= TARGET_RATIO * reference_per_testcase
    return (f"{'meets' if met else 'MISSES'} the target of at most {TARGET_KB} KB each;"
            f" {'within' if below else 'ABOVE'} {TARGET_RATIO} of the struct-keeping server")


if __name__ == "__main__":
    main()
