"""Request handling: our server against a bare standard-library XML-RPC server.

Several client processes start together; each registers and then sends
requests as fast as the server answers, in two mixes: cheap requests
(test_connection, get_stack_size, set_mode, enable_sort, set_max), and a job
(each client opens testcases in the runner's test script, with a section in
each, and closes both with results). The same clients run against a
TavDriver server started with `start_server` and against a bare
SimpleXMLRPCServer, forked the same way, whose functions of the same names do
nothing (with our server's listen queue): the standard transport's own
limit. Our server runs with its request journal, as it always does, and,
to show what the journal costs, with it off (no request journaled). It
prints requests per second of each, each the best of three rounds taken in
turn, and the ratios. Our server reads the request line, headers and
call and writes the reply natively where the standard server runs the email
and XML parsers and the marshaller in Python, so the ratio can pass 1: it
shows the whole cost of a request, the request logic included.

Then the decoding of calls as real clients write them (Python's
xmlrpc.client, Perl's RPC::XML and XMLRPC::Lite, Ruby's xmlrpc, Java's
aXMLRPC): a small request each, and a large text before a date. Our side is
the whole reply path of the server (decoding, a dispatch to a function that
does nothing, and the reply); the reference is the standard library's
decoding alone (xmlrpc.client.loads) of the same bytes.

Then the whole-job queries on a generated large job (built through the
context requests): the time of each query in-process and over the wire,
against marshalling its reply alone (the least that sending it costs), and
the time of one result lookup by id. On the same job, the job reports:
generate_xunit against junit-xml alone serialising the same cases (made
beforehand) into a file written the same way (synced, then renamed), and the
script and diagnostics reports in-process against marshalling their replies.

Run: PYTHONPATH=src python bench/bench_requests.py [--quick]
"""
import logging
import multiprocessing
import os
import sys
import tempfile
import time
import xmlrpc.client
from xmlrpc.server import SimpleXMLRPCServer

import junit_xml

from benchargs import command_line, run_size
from velmora.kelvo import tavdriver
from velmora.kelvo.tavdriver import TavDriver

# client process counts, requests each
SIZES = {"full": ((8, 32), 1000), "quick": ((4,), 50)}
# Rounds of bare and ours, taken in turn; each side's best round counts, so
# that a moment of load from elsewhere on the machine does not decide.
ROUNDS = {"full": 3, "quick": 1}
TARGET_RATIO = 0.75
CHEAP = [("test_connection", ()), ("get_stack_size", ({},)), ("set_mode", ({"mode": "strict"},)),
         ("enable_sort", ({},)), ("set_max", ({"errors": 5},))]
JOB_SETUP = [("start_testsuite", {"name": "bench", "submitter": "b", "user": "b",
                                  "archivefile": "a"}),
             ("start_batchrun", {}), ("start_testscript", {"logfilepath": "/dev/null"})]


def cheap_mix(proxy, me, n):
    """One cheap request."""
    name, args = CHEAP[n % len(CHEAP)]
    getattr(proxy, name)(*args)


def job_mix(proxy, me, n):
    """One of the four requests of a testcase with one section."""
    step = n % 4
    if step == 0:
        proxy.start_testcase(dict(me, tcid=f"{me['pid']}-{n}", logfilepath="/dev/null"))
    elif step == 1:
        proxy.start_trialsegment(dict(me, sectionid="s", logfilepath="/dev/null"))
    else:
        stop = proxy.stop_trialsegment if step == 2 else proxy.stop_testcase
        stop(dict(me, result={"value": "passed"}))


MIXES = {"cheap requests": cheap_mix, "job requests": job_mix}
NAMES = [name for name, _ in CHEAP + JOB_SETUP] + [
    "start_testcase", "start_trialsegment", "stop_trialsegment", "stop_testcase"]

fork = multiprocessing.get_context("fork")


def client(port, mix, requests, start):
    proxy = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}/RPC2", allow_none=True)
    me = {"clienthost": "bench", "pid": str(os.getpid())}
    proxy.register_client(me["clienthost"], me["pid"], "bench", "root")
    start.wait()
    for n in range(requests):
        mix(proxy, me, n)


def requests_per_second(port, mix, clients, requests):
    root = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}/RPC2", allow_none=True)
    root.register_client("bench", "root", "none", "none")
    for name, values in JOB_SETUP:
        getattr(root, name)(dict(values, clienthost="bench", pid="root"))
    start = fork.Barrier(clients + 1)
    workers = [fork.Process(target=client, args=(port, mix, requests, start))
               for _ in range(clients)]
    for worker in workers:
        worker.start()
    start.wait()
    began = time.perf_counter()
    for worker in workers:
        worker.join()
        if worker.exitcode != 0:
            sys.exit(f"a client process failed with status {worker.exitcode}")
    return clients * requests / (time.perf_counter() - began)


class BareServer(SimpleXMLRPCServer):
    # The listen queue of our server, so that only the request logic differs.
    request_queue_size = 128


def bare_server(ready):
    server = BareServer(("127.0.0.1", 0), allow_none=True, logRequests=False)
    server.register_function(lambda *args: None, "register_client")
    for name in NAMES:
        server.register_function(lambda *args: None, name)
    ready.put(server.server_address[1])
    server.serve_forever()


def measure_bare(mix, clients, requests):
    ready = fork.Queue()
    process = fork.Process(target=bare_server, args=(ready,), daemon=True)
    process.start()
    try:
        return requests_per_second(ready.get(timeout=30), mix, clients, requests)
    finally:
        process.terminate()
        process.join()


def measure_ours(mix, clients, requests, journal=True):
    with tempfile.TemporaryDirectory() as logsdir:
        driver = TavDriver(logsdir, "kelvo.log")
        if not journal:
            # No request counts as one that may change the job: none is journaled.
            driver._journaled_requests = frozenset()
        _, port, _ = driver.start_server()
        try:
            return requests_per_second(port, mix, clients, requests)
        finally:
            driver.terminate_server()
            logging.getLogger("velmora.kelvo").handlers.clear()


# A request as each client writes it: declaration, layout and types.
REQUEST = {"clienthost": "bench", "pid": "4711", "tcid": "tc-1", "logfilepath": "/tmp/tc-1.log"}


def compact_call(declaration, struct):
    """Perl's and Ruby's layout: no line ends between the tags."""
    members = "".join(f"<member><name>{key}</name><value><string>{value}</string></value></member>"
                      for key, value in struct.items())
    return (f"{declaration}<methodCall><methodName>start_testcase</methodName><params><param>"
            f"<value><struct>{members}</struct></value></param></params></methodCall>")


def axmlrpc_call(struct):
    """aXMLRPC's layout: a line end before and after every element."""
    members = "".join(f"\n<member>\n<name>{key}</name>\n\n<value>\n<string>{value}</string>\n</value>\n"
                      "</member>\n" for key, value in struct.items())
    return ('<?xml version="1.0" encoding="UTF-8"?>\n\n<methodCall>\n<methodName>start_testcase'
            f"</methodName>\n\n<params>\n<param>\n<value>\n<struct>{members}</struct>\n</value>\n"
            "</param>\n</params>\n</methodCall>\n")


CLIENT_CALLS = {
    "Python xmlrpc.client": xmlrpc.client.dumps((REQUEST,), "start_testcase"),
    "Perl RPC::XML": compact_call('<?xml version="1.0" encoding="us-ascii"?>', REQUEST),
    "Perl XMLRPC::Lite": compact_call('<?xml version="1.0" encoding="UTF-8"?>', REQUEST),
    "Ruby xmlrpc": compact_call('<?xml version="1.0" ?>', REQUEST) + "\n",
    "Java aXMLRPC": axmlrpc_call(REQUEST),
}
SMALL_TARGET, LARGE_TARGET = 0.2, 1.0
DECODINGS = {"full": (20_000, 2**20 * 20, 5), "quick": (200, 2**20, 1)}  # small calls, text, rounds


def best_time_per(action, times, rounds):
    return best_time(lambda: [action() for _ in range(times)], rounds) / times


def measure_decoding(small_calls, text_bytes, rounds):
    server = tavdriver.OrphanFreeSimpleXMLRPCServer(
        ("127.0.0.1", 0), requestHandler=tavdriver.RequestHandler, allow_none=True, logRequests=0)
    server.register_function(lambda *args: None, "start_testcase")
    large = {
        "a large text before a date": xmlrpc.client.dumps(
            ("x" * text_bytes, xmlrpc.client.DateTime("20261215T10:00:00")), "start_testcase"),
        "the same with a comment (no client's form)": xmlrpc.client.dumps(
            ("x" * text_bytes, xmlrpc.client.DateTime("20261215T10:00:00")), "start_testcase").replace(
                "<params>", "<params><!-- standard -->"),
    }
    print(f"Calls as clients write them: our reply path against xmlrpc.client.loads, "
          f"best of {rounds} rounds")
    print(f"  {'call':45} {'ours':>10} {'loads':>10} {'ratio':>6}")
    try:
        for calls, times, target in ((CLIENT_CALLS, small_calls, SMALL_TARGET),
                                     (large, 1, LARGE_TARGET)):
            for title, call in calls.items():
                body = call.encode()
                ours = best_time_per(lambda: server._marshaled_dispatch(body), times, rounds)
                reference = best_time_per(lambda: xmlrpc.client.loads(body), times, rounds)
                wanted = f"(target <= {target})" if "comment" not in title else ""
                print(f"  {title:45} {ours * 1e6:8.1f}us {reference * 1e6:8.1f}us "
                      f"{ours / reference:6.2f} {wanted}")
    finally:
        server.server_close()


QUERY_JOBS = {"full": (200, 100), "quick": (4, 25)}  # test scripts, testcases each
QUERIES = ["get_summary_test", "get_rerun_info", "get_results"]
LOOKUPS = 1000


def build_job(driver, scripts, testcases, log):
    """Scripts of testcases with one section of two nested steps, sent by the
    root client, which ends in the last test script."""
    root = {"clienthost": "bench", "pid": "root"}

    def send(request, **values):
        getattr(driver, request)(dict(root, **values))

    driver.register_client("bench", "root", "none", "none")
    send("start_testsuite", name="job", submitter="bench", user="bench", archivefile="a.zip")
    send("start_batchrun")
    for script in range(scripts):
        if script:
            send("stop_testscript")
        send("start_testscript", logfilepath=log, taskid=f"task{script}")
        for testcase in range(testcases):
            send("start_testcase", tcid=f"tc{script}.{testcase}", logfilepath=log)
            send("start_trialsegment", sectionid="test", logfilepath=log)
            for index in ("1", "2"):
                send("start_trialstage", id=f"s{index}", index=index, logfilepath=log,
                     name="step", continue_=True)
            send("stop_trialstage")
            send("stop_trialstage")
            send("stop_trialsegment", result={"value": "passed"})
            send("stop_testcase", result={"value": "passed"})
    return root


def best_time(action, repeat=3):
    times = []
    for _ in range(repeat):
        began = time.perf_counter()
        action()
        times.append(time.perf_counter() - began)
    return min(times)


def measure_queries(scripts, testcases):
    with tempfile.TemporaryDirectory() as logsdir:
        log = os.path.join(logsdir, "script.log")
        open(log, "w").close()
        driver = TavDriver(logsdir, "kelvo.log")
        package_logger = logging.getLogger("velmora.kelvo")
        package_logger.setLevel(logging.WARNING)  # the job is built without debug logging
        root = build_job(driver, scripts, testcases, log)
        print(f"Queries on a job of {scripts} test scripts x {testcases} testcases "
              f"({scripts * testcases} testcases, each with a section of two nested steps)")
        print(f"  {'query':18} {'in-process':>11} {'marshal reply':>14} {'ratio':>6} "
              f"{'over the wire':>14}")
        _, port, _ = driver.start_server()
        try:
            proxy = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}/RPC2", allow_none=True)
            for query in QUERIES:
                ours = best_time(lambda: getattr(driver, query)({}))
                reply = getattr(driver, query)({})
                marshal = best_time(lambda: xmlrpc.client.dumps((reply,), methodresponse=1,
                                                                allow_none=True))
                wire = best_time(lambda: getattr(proxy, query)({}), repeat=1)
                print(f"  {query:18} {ours:10.3f}s {marshal:13.3f}s {ours / marshal:6.2f} "
                      f"{wire:13.3f}s")
            lookup = dict(root, tcid=f"tc{scripts - 1}.0")
            per_lookup = best_time(lambda: [driver.get_tc_result(lookup) for _ in range(LOOKUPS)])
            print(f"  get_tc_result: {per_lookup / LOOKUPS * 1e6:.1f} us per lookup in-process")
            measure_reports(driver, root, logsdir)
        finally:
            driver.terminate_server()
            package_logger.handlers.clear()
            package_logger.setLevel(logging.NOTSET)


def junit_alone(driver, directory):
    """The reference of generate_xunit: junit-xml serialising prebuilt suites
    of the job's testcases into a file written the way the report is."""
    suites = []
    for number, script in enumerate(driver._kelvo.testsuite.batchrun.testscripts):
        cases = [junit_xml.TestCase(testcase.name, classname=None, elapsed_sec=0.5,
                                    stdout="out", stderr="err")
                 for testcase in script.testcases]
        suites.append(junit_xml.TestSuite(f"{number}_suite", cases))

    def serialise():
        text = junit_xml.to_xml_report_string(suites, encoding="UTF-8")
        temporary = os.path.join(directory, ".reference.xml.tmp")
        with open(temporary, "w", encoding="utf-8") as file:
            file.write(text)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, os.path.join(directory, "reference.xml"))

    return serialise


def measure_reports(driver, root, logsdir):
    """The job reports, asked by the root client: xunit and the script report
    with the job execution current, the diagnostics report with the testsuite."""
    driver.stop_testscript(dict(root))
    print(f"  {'report':27} {'in-process':>11} {'reference':>10} {'ratio':>6}  reference")
    xunit = best_time(lambda: driver.generate_xunit({}))
    reference = best_time(junit_alone(driver, logsdir))
    print(f"  {'generate_xunit':27} {xunit:10.3f}s {reference:9.3f}s {xunit / reference:6.2f}"
          "  junit-xml alone")
    for request, before in (("generate_script_report", None),
                            ("generate_diagnostics_report", "stop_batchrun")):
        if before:
            getattr(driver, before)(dict(root))
        ours = best_time(lambda: getattr(driver, request)(dict(root)))
        reply = getattr(driver, request)(dict(root))
        marshal = best_time(lambda: xmlrpc.client.dumps((reply,), methodresponse=1,
                                                        allow_none=True))
        print(f"  {request:27} {ours:10.3f}s {marshal:9.3f}s {ours / marshal:6.2f}"
              "  marshalling the reply")


def main():
    size = run_size(command_line(__doc__).parse_args())
    client_counts, requests = SIZES[size]
    for clients in client_counts:
        for title, mix in MIXES.items():
            bare = ours = unjournaled = 0
            for _ in range(ROUNDS[size]):
                bare = max(bare, measure_bare(mix, clients, requests))
                ours = max(ours, measure_ours(mix, clients, requests))
                unjournaled = max(unjournaled, measure_ours(mix, clients, requests, False))
            print(f"{clients} client processes x {requests} {title} each"
                  f" (best of {ROUNDS[size]} rounds)")
            print(f"  bare standard-library server: {bare:8.0f} requests/s")
            print(f"  report server:                {ours:8.0f} requests/s")
            print(f"  report server, journal off:   {unjournaled:8.0f} requests/s")
            print(f"  ratio: {ours / bare:.2f} (target >= {TARGET_RATIO});"
                  f" journal on / off: {ours / unjournaled:.2f}")
    measure_decoding(*DECODINGS[size])
    measure_queries(*QUERY_JOBS[size])


if __name__ == "__main__":
    main()
