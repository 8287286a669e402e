"""The request journal and `kelvo-server --recover`: a server killed after
any answered request leaves a journal from which the recovery writes the
reports that the server, orphaned at that moment, would have written."""
import datetime as dt
import itertools
import logging
import os
import resource
import signal
import subprocess
import sys
import time
import xmlrpc.client

import pytest

from velmora.kelvo import tavdriver
from velmora.utils import utils
from whole_job import JOB, LOG, placed, request, send

REPORTS = ["ResultsDetails.xml", "ResultsSummary.xml", "xunit.xml", "report.html", "log.html"]
JOURNAL = "kelvo.journal"
START = dt.datetime(2024, 5, 1, 10, 0, 0, 250000)


def ticking_clock():
    """A clock a second later at every reading, as the server reads it once per request."""
    ticks = itertools.count()
    return lambda: START + dt.timedelta(seconds=next(ticks))


def large_job(testcases=402):
    """A job of many testcases from three child clients of the runner, three
    testcases at a time, whose requests interleave; with values that marshal
    does not write (dates and binary data)."""
    children = ("2", "3", "4")
    opening = [("register_client", ("h", "1", "nohost", "0")),
               request("start_testsuite", name="large", submitter="t", user="t",
                       archivefile="a.zip"),
               request("start_batchrun"), request("start_testscript", logfilepath=LOG)]
    opening += [("register_client", ("h", pid, "h", "1")) for pid in children]
    steps = []
    for first in range(0, testcases, len(children)):
        testcases_side_by_side = [[
            request("start_testcase", pid=pid, tcid=f"tc{number}", logfilepath=LOG),
            request("start_trialsegment", pid=pid, sectionid="test", logfilepath=LOG),
            request("set_attribute", pid=pid, name="when",
                    value=xmlrpc.client.DateTime(START + dt.timedelta(minutes=number))),
            request("set_attribute", pid=pid, name="data",
                    value=xmlrpc.client.Binary(bytes([number % 256, 0, 255]))),
            request("stop_trialsegment", pid=pid, result={"value": "passed"}),
            request("stop_testcase", pid=pid, result={"value": ("passed", "failed")[number % 2]}),
        ] for number, pid in enumerate(children, start=first)]
        steps += [step for side_by_side in zip(*testcases_side_by_side) for step in side_by_side]
    return opening + steps + [request("stop_testscript"), request("stop_batchrun", num_tasks=1),
                              request("stop_testsuite")]


class Job:
    """A job's requests, its script log (one line longer before each request)
    and the paths its requests name."""

    def __init__(self, requests, tmp):
        self.requests = requests
        self.script_log = tmp / "script.log"
        self.paths = {LOG: str(self.script_log), "<logs dir>": str(tmp)}

    def before(self, number):
        """The script log as the job's request `number` finds it."""
        if number == 0:
            self.script_log.write_text("")
        with self.script_log.open("a") as log:
            log.write(f"line {number}\n")

    def request(self, number):
        name, params = self.requests[number]
        return name, placed(params, self.paths)


def start_server(logs, monkeypatch, serve=None):
    """A real server on `logs` whose clock ticks a second per reading: once
    when its driver is built, once per request; `serve(driver)` serves."""
    with monkeypatch.context() as patch:
        patch.setattr(utils, "get_time", ticking_clock())
        driver = tavdriver.TavDriver(str(logs), "kelvo.log")
        if serve:
            driver.run_server = lambda: serve(driver)
        _, port, _ = driver.start_server()
    return driver, port


def journal_after_each_request(job, logs, monkeypatch):
    """The journal as it is on disk once each request of the job is answered
    (the first: before any), over the wire from a real server."""
    driver, port = start_server(logs, monkeypatch)
    journaled = driver._journaled_requests
    journals = [(logs / JOURNAL).read_bytes()]
    try:
        for number in range(len(job.requests)):
            job.before(number)
            name, params = job.request(number)
            send(port, name, params)
            journals.append((logs / JOURNAL).read_bytes())
            # A request that only reads or writes reports leaves no record.
            grew = len(journals[-1]) > len(journals[-2])
            assert grew == (name in journaled), name
    finally:
        driver.terminate_server()
    return journals


def orphaned_reports(job, count, logs, monkeypatch):
    """The reports that a server which answered the job's first `count`
    requests writes when its runner has gone, by the orphan check; its closing
    stamps the time of the last request that changed the job."""
    clock, times = ticking_clock(), []
    last_change = None
    with monkeypatch.context() as patch:
        patch.setattr(utils, "get_time", lambda: times.append(clock()) or times[-1])
        driver = tavdriver.TavDriver(str(logs), "kelvo.log")
        for number in range(count):
            job.before(number)
            name, params = job.request(number)
            read = len(times)
            try:
                driver._dispatch(name, params)
            except Exception:
                pass
            if name in driver._journaled_requests and len(times) > read:
                last_change = times[-1]
    server = tavdriver.OrphanFreeSimpleXMLRPCServer(("127.0.0.1", 0), allow_none=True,
                                                    logRequests=False)
    try:
        server.register_instance(driver)
        server._OrphanFreeSimpleXMLRPCServer__parent_pid = -1
        server._OrphanFreeSimpleXMLRPCServer__last_orphan_check_time = time.monotonic() - 3600
        with monkeypatch.context() as patch:
            patch.setattr(utils, "request_time", last_change)
            with pytest.raises(SystemExit):
                server.service_actions()
            suite = driver._kelvo.testsuite
            if suite is not None and (logs / "ResultsDetails.xml").exists():
                (logs / "log.html").write_text(tavdriver.generate_html(suite), encoding="utf-8")
    finally:
        server.server_close()
        logging_off()
    return reports_in(logs)


def logging_off():
    """Closes the server log handlers that in-process drivers attached."""
    logger = logging.getLogger("velmora.kelvo")
    for handler in list(logger.handlers):
        handler.close()
        logger.removeHandler(handler)


def reports_in(logs):
    return {name: (logs / name).read_bytes() for name in REPORTS if (logs / name).exists()}


def recover_in_process(logs, monkeypatch, capsys):
    """kelvo-server --recover LOGS, run here: its status, output and error output."""
    capsys.readouterr()
    monkeypatch.setattr(sys, "argv", ["kelvo-server", "--recover", str(logs)])
    status = tavdriver.main()
    out, err = capsys.readouterr()
    return status, out, err


def server_program(*arguments):
    """kelvo-server with the arguments, as a program."""
    return subprocess.run([sys.executable, "-c", "import sys; from velmora.kelvo import "
                           "tavdriver; sys.exit(tavdriver.main())", *arguments],
                          capture_output=True, text=True, timeout=300)


def recover_program(logs):
    """kelvo-server --recover LOGS, as a program."""
    return server_program("--recover", str(logs))


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    """The whole job's journals after each answered request."""
    tmp = tmp_path_factory.mktemp("recorded")
    job = Job(JOB, tmp)
    with pytest.MonkeyPatch.context() as monkeypatch:
        return job, journal_after_each_request(job, tmp / "logs", monkeypatch)


def write_journal(logs, data):
    logs.mkdir(parents=True)
    (logs / JOURNAL).write_bytes(data)


def test_after_every_answered_request_the_recovery_equals_the_orphaned_server(
        recorded, tmp_path, monkeypatch, capsys):
    job, journals = recorded
    for count, journal in enumerate(journals):
        with monkeypatch.context() as patch:
            # Building the log view page takes long: it is compared at every tenth count.
            if count % 10:
                patch.setattr(tavdriver, "generate_html", lambda suite: "<log view>")
            orphaned = orphaned_reports(job, count, tmp_path / f"{count}-orphaned", monkeypatch)
            logs = tmp_path / f"{count}-recovered"
            write_journal(logs, journal)
            status, _, err = recover_in_process(logs, monkeypatch, capsys)
        assert (status, err) == (0, ""), count
        assert reports_in(logs) == orphaned, count
        assert len(orphaned) == (len(REPORTS) if count > 1 else 0), count


@pytest.mark.slow
def test_a_large_job_recovers_at_every_sampled_request(tmp_path, monkeypatch, capsys):
    job = Job(large_job(), tmp_path)
    journals = journal_after_each_request(job, tmp_path / "logs", monkeypatch)
    for count in [*range(5, len(journals), 397), len(journals) - 1]:
        orphaned = orphaned_reports(job, count, tmp_path / f"{count}-orphaned", monkeypatch)
        logs = tmp_path / f"{count}-recovered"
        write_journal(logs, journals[count])
        assert recover_in_process(logs, monkeypatch, capsys)[0] == 0
        assert reports_in(logs) == orphaned, count
    assert b'<testsuites disabled="0" errors="0" failures="201" tests="402"' in orphaned["xunit.xml"]


def test_the_journal_keeps_every_public_request_but_reads_and_reports():
    driver_class = tavdriver.TavDriver
    reads = {"test_connection", "print_client_tree", "log_file_contains"}
    unkept = {name for name in driver_class._requests
              if name.startswith(("get_", "generate_")) or name in reads}
    assert driver_class._journaled_requests == driver_class._requests - unkept


def test_large_texts_are_kept_whole(tmp_path, monkeypatch, capsys):
    # Each testcase of the large job is in its section from the 13th request on.
    requests = large_job(testcases=3)
    requests[13:13] = [request("set_runinfo", pid=pid, comment=text)
                       for pid, text in [("2", "é" * (1 << 20) + "\n"), ("3", "x" * (2 << 20)),
                                         ("4", "y" * 100)]]
    job = Job(requests, tmp_path)
    journals = journal_after_each_request(job, tmp_path / "logs", monkeypatch)
    assert len(journals[-1]) > 4 * 2**20
    orphaned = orphaned_reports(job, len(requests), tmp_path / "orphaned", monkeypatch)
    logs = tmp_path / "recovered"
    write_journal(logs, journals[-1])
    assert recover_in_process(logs, monkeypatch, capsys)[0] == 0
    assert reports_in(logs) == orphaned
    assert "é" * 1000 in orphaned["ResultsDetails.xml"].decode()


def kill_after(job, count, logs, monkeypatch):
    """A real server killed with SIGKILL once it answered `count` requests."""
    driver, port = start_server(logs, monkeypatch)
    try:
        for number in range(count):
            job.before(number)
            send(port, *job.request(number))
    finally:
        os.kill(driver._serverpid, signal.SIGKILL)
        driver._svr_process.join()
        logging_off()


@pytest.mark.slow
@pytest.mark.parametrize("count", [3, 30, 75, len(JOB)], ids=lambda n: f"after-{n}")
def test_a_killed_server_is_recovered_by_the_program(count, tmp_path, monkeypatch):
    job = Job(JOB, tmp_path)
    kill_after(job, count, tmp_path / "killed", monkeypatch)
    done = recover_program(tmp_path / "killed")
    assert done.returncode == 0, done.stderr
    assert "was recovered" in done.stdout
    orphaned = orphaned_reports(job, count, tmp_path / "orphaned", monkeypatch)
    assert reports_in(tmp_path / "killed") == orphaned


def test_a_torn_last_record_is_left_out_and_named(recorded, tmp_path, monkeypatch, capsys):
    job, journals = recorded
    count = 40
    whole, next_one = journals[count], journals[count + 1]
    assert len(next_one) > len(whole)
    for cut in [len(whole) + 3, len(whole) + 9, len(next_one) - 1]:
        orphaned = orphaned_reports(job, count, tmp_path / f"orphaned-{cut}", monkeypatch)
        logs = tmp_path / f"torn-{cut}"
        write_journal(logs, next_one[:cut])
        status, _, err = recover_in_process(logs, monkeypatch, capsys)
        assert status == 0
        assert f"is torn (the server died while writing it): its {cut - len(whole)} bytes " \
               f"from offset {len(whole)} are left out" in err
        assert reports_in(logs) == orphaned


def test_a_journal_that_cannot_write_stops_and_the_server_serves_on(tmp_path, monkeypatch,
                                                                    capsys):
    errors_read, errors_written = os.pipe()
    limit = 3000

    def serve_with_files_limited(driver):
        # The server's error records go to a pipe; its files may not grow
        # past `limit` bytes, and a write past it fails as on a full disk.
        logger = logging.getLogger("velmora.kelvo")
        for handler in list(logger.handlers):
            logger.removeHandler(handler)
        errors = logging.StreamHandler(os.fdopen(errors_written, "w", buffering=1))
        errors.setLevel(logging.ERROR)
        logger.addHandler(errors)
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        tavdriver.TavDriver.run_server(driver)

    job = Job(JOB, tmp_path)
    logs = tmp_path / "logs"
    driver, port = start_server(logs, monkeypatch, serve_with_files_limited)
    try:
        for number in range(len(JOB)):
            job.before(number)
            status, reply = send(port, *job.request(number))
            assert status == 200, reply
    finally:
        driver.terminate_server()
        os.close(errors_written)
    with os.fdopen(errors_read) as errors:
        logged = errors.read()
    assert logged == "the journal kelvo.journal could not keep a request: File too large; it " \
                     "keeps no more requests, and a recovery rebuilds the job as it was before " \
                     "this one\n"
    assert os.path.getsize(logs / JOURNAL) <= limit
    status, out, err = recover_in_process(logs, monkeypatch, capsys)
    assert (status, err) == (0, "")
    kept = int(out.split("the job of ")[1].split(" requests")[0])
    journaled = [number for number, (name, _) in enumerate(JOB)
                 if name in tavdriver.TavDriver._journaled_requests]
    assert 10 < kept < len(journaled)
    count = journaled[kept]  # the requests before the one that the journal could not keep
    orphaned = orphaned_reports(job, count, tmp_path / "orphaned", monkeypatch)
    # Again, now that the script log is as it was then: the closing measures it.
    assert recover_in_process(logs, monkeypatch, capsys)[0] == 0
    assert reports_in(logs) == orphaned


def test_a_second_recovery_writes_the_same_reports(recorded, tmp_path, monkeypatch, capsys):
    _, journals = recorded
    logs = tmp_path / "logs"
    write_journal(logs, journals[60])
    assert recover_in_process(logs, monkeypatch, capsys)[0] == 0
    first = reports_in(logs)
    assert recover_in_process(logs, monkeypatch, capsys)[0] == 0
    assert reports_in(logs) == first and len(first) == len(REPORTS)


def test_reports_that_cannot_be_written_are_status_1(recorded, tmp_path, monkeypatch, capsys):
    _, journals = recorded
    logs = tmp_path / "logs"
    write_journal(logs, journals[60])
    (logs / "ResultsDetails.xml").mkdir()
    status, _, err = recover_in_process(logs, monkeypatch, capsys)
    assert status == 1
    assert err.startswith("kelvo-server: the reports could not be written: ")
    assert "ResultsDetails.xml" in err


def test_an_empty_journal_writes_no_report(recorded, tmp_path, monkeypatch, capsys):
    _, journals = recorded
    logs = tmp_path / "logs"
    write_journal(logs, journals[0])
    status, out, err = recover_in_process(logs, monkeypatch, capsys)
    assert (status, err) == (0, "")
    assert "holds 0 requests and no client joined its job: no report was written" in out
    assert reports_in(logs) == {}


def another_format(journal):
    return journal[:8] + (7).to_bytes(4, "little") + journal[12:]


# The program's arguments for each way of reading a journal.
READING_A_JOURNAL = {
    "recover": lambda logs: ["--recover", str(logs)],
    "resume": lambda logs: ["-p", "1", "-d", str(logs), "-f", "kelvo.log", "--resume"],
}


@pytest.mark.parametrize("doing", sorted(READING_A_JOURNAL))
@pytest.mark.parametrize("content, message", [
    (None, "there is no journal "),
    (lambda journal: b"", "is not a request journal"),
    (lambda journal: b"<?xml version='1.0'?>\n", "is not a request journal"),
    (another_format, "was written in format 7 by another version; this one reads format 1"),
], ids=["missing", "empty-file", "other-file", "other-version"])
def test_no_journal_of_this_version_is_status_2(doing, content, message, recorded, tmp_path):
    _, journals = recorded
    logs = tmp_path / "logs"
    if content is None:
        logs.mkdir()
    else:
        write_journal(logs, content(journals[50]))
    done = server_program(*READING_A_JOURNAL[doing](logs))
    assert done.returncode == 2
    assert f"cannot {doing}: " in done.stderr and message in done.stderr
    # Nothing written but the server log of a resuming server.
    assert sorted(set(os.listdir(logs)) - {"kelvo.log"}) == ([] if content is None else [JOURNAL])
    if content is not None:
        assert (logs / JOURNAL).read_bytes() == content(journals[50])


# A server program that resumes the job in its logs directory, whose clock
# ticks a second per reading from `START` + the first argument's seconds.
RESUMING_PROGRAM = """
import datetime as dt, itertools, sys
from velmora.utils import utils
ticks = itertools.count(int(sys.argv.pop(1)))
class Ticking(dt.datetime):
    @classmethod
    def now(cls, tz=None):
        return dt.datetime(2024, 5, 1, 10, 0, 0, 250000) + dt.timedelta(seconds=next(ticks))
utils.datetime = Ticking
from velmora.kelvo import tavdriver
sys.exit(tavdriver.main())
"""


def resumed_server(logs, first_tick):
    """The server program resuming the job in `logs`, once it listens, and its port."""
    server = subprocess.Popen([sys.executable, "-c", RESUMING_PROGRAM, str(first_tick), "-p",
                               "1", "-d", str(logs), "-f", "kelvo.log", "--resume"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for line in server.stdout:
        if "ready to receive requests" in line:
            return server, int(line.split("(port ")[1].split(")")[0])
    server.wait(60)
    raise AssertionError(f"the resumed server ended: {server.stderr.read()}")


def held_from(pid, requests):
    """How many of the requests that change the job the client ("h", pid) sent."""
    def named(params):
        first = params[0] if params else None
        return (first.get("clienthost"), first.get("pid")) if isinstance(first, dict) \
            else tuple(params[:2])
    return sum(name in tavdriver.TavDriver._journaled_requests and named(params) == ("h", pid)
               for name, params in requests)


@pytest.mark.slow
@pytest.mark.parametrize("count", [3, 40, 75], ids=lambda n: f"after-{n}")
def test_a_resumed_server_serves_the_job_on_as_if_it_had_not_died(count, tmp_path,
                                                                   monkeypatch):
    job, logs = Job(JOB, tmp_path), tmp_path / "logs"
    driver, port = start_server(logs, monkeypatch)
    try:
        for number in range(len(JOB)):
            job.before(number)
            send(port, *job.request(number))
    finally:
        driver.terminate_server()
        logging_off()
    uninterrupted = reports_in(logs)
    assert len(uninterrupted) == 4  # all but the log view, which the job writes elsewhere
    subprocess.run(["rm", "-r", str(logs)], check=True)
    kill_after(job, count, logs, monkeypatch)
    # The clock read once when the driver was built and once per request
    # that the dispatch let through.
    dispatched = sum(name in driver._requests for name, _ in JOB[:count])
    server, port = resumed_server(logs, dispatched + 1)
    try:
        for number in range(count, len(JOB)):
            job.before(number)
            assert send(port, *job.request(number))[0] == 200
        # What each client sent that changes the job, replayed or live.
        for pid in ("1", "2"):
            held = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}").get_held_requests(
                {"clienthost": "h", "pid": pid})
            assert held == {"held": held_from(pid, JOB),
                            "requests": sorted(driver._journaled_requests)}
    finally:
        server.terminate()
        server.wait(60)
    assert reports_in(logs) == uninterrupted
    journaled = sum(name in driver._journaled_requests for name, _ in JOB)
    recovered = recover_program(logs)
    assert recovered.returncode == 0 and f"the job of {journaled} requests" in recovered.stdout
