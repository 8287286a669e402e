"""Reports a pytest run to a report server: `pytest --kelvo-logs=DIR`.

pytest loads this plugin from the package's `pytest11` entry point, and it
stays idle until `--kelvo-logs` (or `--kelvo-server`, or their ini settings)
asks for it; until then importing it loads no extension module and no server
code, since every pytest run in the environment imports it.

The controlling process (the only process without pytest-xdist, the
controller with it) starts a server with DIR as its logs directory, opens
the testsuite and the job execution, and at the end closes them and writes
every report into DIR. Each process that runs tests is a client under the
controller's client and opens one test script, with a log file of its own in
DIR. The server starts in a process of its own beside pytest; once the
job is open, the controller publishes its address in a file that every
sender waits for (xdist workers learn the file through their worker input).
Each test is a testcase named by its node id, whose result is what pytest's
junitxml plugin counts for it; its captured output, log records and failure
text go into one section of its own, which the log view shows. Subtests
become subtests. Requests leave through a background sender per process, in
order, so that tests never wait for the server.

Reporting never changes an outcome: the exit status is pytest's own. A
harness's server (`--kelvo-server`) that cannot be reached at the start is
a usage error; any other fault is named in the terminal summary and in
DIR/INCOMPLETE, and the reports are marked incomplete.
"""
import functools
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

WORKER_INPUT_KEY = "kelvo"
FAULT_OUTPUT_KEY = "kelvo_fault"
INCOMPLETE_FILE = "INCOMPLETE"
LOG_VIEW_FILE = "log.html"
# The subtest that holds the teardown error of a test whose call failed.
TEARDOWN_SUBTEST = "teardown"
SERVER_LOG_FILE = "kelvo.log"
# The stand-alone report server, run by the interpreter that runs pytest with
# the plugin's command line after it.
SERVER_PROGRAM = "from velmora.kelvo.tavdriver import main; main()"
SERVER_HOST = "127.0.0.1"
# The server's console line that names the port it listens on.
READY_LINE = re.compile(r"Kelvo server \(port (\d+)\) ready to receive requests")
# Seconds that a process waits for the server's start, and the controller
# for its end; how often they look again.
START_TIMEOUT = 60
STOP_TIMEOUT = 10
WAIT_POLL = 0.005
# The first word of the published address: the server is ready.
READY = "ready"
# option, its ini setting, its value's name (None: a switch), help
OPTIONS = (
    ("--kelvo-logs", "kelvo_logs", "DIR", "report the run to a report server of its own and "
     "write its reports and log files into DIR"),
    ("--kelvo-server", "kelvo_server", "HOST:PORT", "report the run into the report server "
     "already running at HOST:PORT (its reports are its runner's to write)"),
    ("--kelvo-reports", "kelvo_reports", None, "with --kelvo-server: at the end, have that "
     "server write ResultsDetails.xml, ResultsSummary.xml, xunit.xml and report.html into its "
     "own logs directory, as the job stands then; the log view stays its runner's to write "
     "(it needs the testsuite as the caller's current context, and pytest's is the runner's "
     "job execution)"),
    ("--kelvo-suite-name", "kelvo_suite_name", "NAME", "the testsuite's name (default: the "
     "name of pytest's root directory)"),
    ("--kelvo-submitter", "kelvo_submitter", "NAME", "the testsuite's submitter (default: the "
     "login name)"),
)


def pytest_addoption(parser):
    group = parser.getgroup("kelvo", "reporting to a velmora.kelvo report server")
    for option, ini, metavar, help_text in OPTIONS:
        if metavar is None:
            group.addoption(option, dest=ini, action="store_true",
                            help=f"{help_text} (ini: {ini})")
            parser.addini(ini, help_text, type="bool", default=False)
        else:
            group.addoption(option, dest=ini, metavar=metavar, help=f"{help_text} (ini: {ini})")
            parser.addini(ini, help_text)


def setting(config, ini):
    """The option's value from the command line, else from the ini file."""
    return config.getoption(ini) or config.getini(ini) or None


def pytest_configure(config):
    workerinput = getattr(config, "workerinput", None)
    if workerinput is not None:
        if WORKER_INPUT_KEY in workerinput:
            config.pluginmanager.register(WorkerReporter(config, workerinput[WORKER_INPUT_KEY]),
                                          "kelvo-worker")
        return
    if config.getoption("help") or config.getoption("version"):
        return  # pytest only prints its help or version: nothing to report
    logsdir, server = setting(config, "kelvo_logs"), setting(config, "kelvo_server")
    if logsdir or server:
        controller = Controller(config, logsdir, server)
        config.pluginmanager.register(controller, "kelvo-controller")
        controller.start()


# --- Outcomes, as pytest's junitxml counts them ------------------------------

def result_of(report):
    """The result of one report, as junitxml writes it into the testcase:
    None for a passing setup or teardown, which adds nothing."""
    if report.passed:
        return "passed" if report.when == "call" else None
    if report.skipped:
        return "skipped"  # a skip, or an xfail
    if report.when == "call":
        # A failed call that was expected to fail is an xfail to junitxml.
        return "skipped" if hasattr(report, "wasxfail") else "failed"
    return "errored"  # setup, teardown, or a crashed worker's "???"


def failure_text(report):
    """The failure or skip text of a report, as the terminal shows it."""
    if isinstance(report.longrepr, tuple):  # a skip: path, line and reason
        return "{}:{}: {}".format(*report.longrepr)
    return report.longreprtext


def is_subtest(report):
    return type(report).__name__ == "SubtestReport"


class Outcome:
    """The reports of one test and its subtests: its result is the first that
    junitxml writes into its testcase other than a pass (a failure before a
    teardown error), else passed; its text is what the log view shows,
    whose failure texts are rendered only when it is written (by the
    sender's thread, not by the test's)."""

    def __init__(self, title):
        self.title = title
        self.result = None
        self.call_failed = False
        self.parts = [f"{title}\n"]

    @classmethod
    def of_collection(cls, report):
        outcome = cls(report.nodeid)
        outcome.add(report)
        return outcome

    def has_text(self):
        return len(self.parts) > 1

    def add(self, report):
        self.call_failed |= report.when == "call" and report.failed
        result = result_of(report)
        if result is not None and self.result in (None, "passed"):
            self.result = result
        if not report.passed and report.longrepr is not None:
            self.parts.append(report)

    def add_sections(self, report):
        """The captured output and log records that the report holds."""
        self.parts.extend(f"----- {name} -----\n{text.rstrip()}\n"
                          for name, text in report.sections)

    def text(self):
        return "".join(part if isinstance(part, str) else failure_part(part)
                       for part in self.parts)


def failure_part(report):
    return (f"----- {result_of(report)} ({report.when}) -----\n"
            f"{failure_text(report).rstrip()}\n")


def override(value):
    return {"mode": "override", "value": value}


def write_through(log, text):
    log.write(text().encode("utf-8", "replace"))
    log.flush()


# --- The background sender ------------------------------------------------

class Sender:
    """Sends one process's requests to the server in order from a thread of
    its own, and writes the log file between them, so that a section
    measures what was written while it was open. Requests wait in a batch
    until `flush` hands it to the thread: one hand-over per test, not one
    per request. After the first fault it sends nothing more: the contexts
    would no longer be where the requests expect them."""

    def __init__(self, new_client):
        """`new_client()` makes the client, in the sender's thread: it may
        wait for the server."""
        self._new_client = new_client
        self._client = None
        self._queue = queue.SimpleQueue()
        self._batch = []
        self.fault = None
        self._thread = threading.Thread(target=self._run, name="kelvo-sender", daemon=True)
        self._thread.start()

    def send(self, request, **named):
        """Sends the request with the named values as its struct, in turn."""
        self.send_call(request, self._request, request, **named)

    def send_plain(self, request, *values):
        """Sends the request with the plain values, in turn."""
        self.send_call(request, self._plain_request, request, *values)

    def _request(self, request, /, **named):
        self._client.send(request, **named)

    def _plain_request(self, request, /, *values):
        self._client.send_plain(request, *values)

    def send_call(self, what, call, *values, **named):
        """Calls `call` in turn; `what` names it in a fault."""
        self._batch.append((what, call, values, named))

    def write(self, log, text):
        """Appends what `text()` gives to the open binary file `log` in turn."""
        self.send_call("writing the log file", write_through, log, text)

    def flush(self):
        """Hands the batch to the sender's thread."""
        if self._batch:
            self._queue.put(self._batch)
            self._batch = []

    def _run(self):
        self._do("reaching the report server", self._connect, (), {})
        while (batch := self._queue.get()) is not None:
            for item in batch:
                if self.fault is None:
                    self._do(*item)

    def _connect(self):
        self._client = self._new_client()

    def _do(self, what, call, values, named):
        try:
            call(*values, **named)
        except Exception as error:  # any fault of the reporting, never of a test
            self.fault = f"{what}: {error}"

    def drain(self):
        """Sends the batch, waits until every request has been sent and
        ends the thread; the fault, if any."""
        self.flush()
        self._queue.put(None)
        self._thread.join()
        return self.fault


# --- One test script per process that runs tests ----------------------------

class ScriptReporter:
    """The test script of one process: one testcase per test, its reports
    gathered until its teardown and then sent with its section."""

    def __init__(self, sender, logsdir, taskid):
        self.sender = sender
        self.logpath = os.path.join(logsdir, f"pytest-{taskid}-{os.getpid()}.log")
        self.log = open(self.logpath, "ab")
        self.outcome = None
        self.subtest_ids = set()
        # A script holds one testcase per id: a test run twice (a rerun
        # plugin, --keep-duplicates) gets a numbered id the second time.
        self.testcase_ids = set()
        sender.send("start_testscript", logfilepath=self.logpath, taskid=taskid)

    def start_test(self, nodeid):
        self.outcome = Outcome(nodeid)
        self.subtest_ids.clear()
        self.sender.send("start_testcase", tcid=unique_id(nodeid, self.testcase_ids),
                         logfilepath=self.logpath)

    def report(self, report):
        if self.outcome is None:  # a report of no test we started
            return
        if is_subtest(report):
            self.subtest(report, report._sub_test_description())
            self.outcome.add_sections(report)
        elif report.when == "teardown" and report.failed and self.outcome.call_failed:
            # junitxml writes a second testcase for this node: here the
            # failed test holds the teardown error as a subtest of its own.
            self.subtest(report, TEARDOWN_SUBTEST)
        self.outcome.add(report)
        if report.when == "teardown":
            self.outcome.add_sections(report)
            self.close_test()

    def subtest(self, report, name):
        """A subtest with its result; its text goes into its test's section,
        since the log view shows the sections of testcases only."""
        subtcid = unique_id(name, self.subtest_ids)
        self.sender.send("start_subtest", subtcid=subtcid, logfilepath=self.logpath)
        self.sender.send("stop_subtest", result=override(result_of(report)))
        self.outcome.parts.append(f"===== subtest {subtcid}: {result_of(report)} =====\n")

    def section(self, outcome):
        """The section whose log slice holds the outcome's text."""
        self.sender.send("start_trialsegment", sectionid="pytest", logfilepath=self.logpath)
        self.sender.write(self.log, outcome.text)
        self.sender.send("stop_trialsegment")

    def close_test(self):
        outcome, self.outcome = self.outcome, None
        if outcome.has_text():  # a test with nothing to show needs no section
            self.section(outcome)
        self.sender.send("stop_testcase", result=override(outcome.result or "passed"))
        self.sender.flush()

    def add_test(self, nodeid, outcome):
        """A whole testcase at once, its outcome known."""
        self.sender.send("start_testcase", tcid=unique_id(nodeid, self.testcase_ids),
                         logfilepath=self.logpath)
        self.outcome = outcome
        self.close_test()

    def collect_report(self, report):
        """A collection error or a module-level skip: a testcase of its own,
        as junitxml lists it."""
        self.add_test(report.nodeid, Outcome.of_collection(report))

    def close(self):
        """Closes the script and waits for the sender, which ends; the
        sender's fault, if any."""
        if self.outcome is not None:  # the run stopped inside a test (-x, ^C)
            self.outcome.result = self.outcome.result or "aborted"
            self.close_test()
        self.sender.send("stop_testscript")
        fault = self.sender.drain()
        self.log.close()
        return fault


def unique_id(name, taken):
    """`name`, or `name #N` when `taken` holds it already; taken from then on."""
    unique, count = name, 1
    while unique in taken:
        count += 1
        unique = f"{name} #{count}"
    taken.add(unique)
    return unique


def new_client(address, answers_read=True):
    """A client of the server at (host, port); imported here, so that an
    idle plugin loads no extension module. A client whose answers are not
    read (a sender's) resolves the address once and decodes a reply only
    when it holds a fault: about a quarter of a sender's work, which runs beside
    the tests."""
    from velmora.kelvo.caller import Caller, OneShotTransport

    class SendingTransport(OneShotTransport):
        resolved = None

        def connection(self, host):
            if self.resolved is None:
                name, _, port = host.rpartition(":")
                self.resolved = socket.getaddrinfo(name.strip("[]"), int(port),
                                                   type=socket.SOCK_STREAM)[0]
            family, kind, protocol, _, address = self.resolved
            connection = socket.socket(family, kind, protocol)
            try:
                connection.connect(address)
            except BaseException:
                connection.close()
                raise
            return connection

        def decoded(self, body):
            # Texts inside a reply are escaped: only a fault holds this tag.
            return super().decoded(body) if b"<fault>" in body else (None,)

    host, port = address
    transport = OneShotTransport() if answers_read else SendingTransport()
    return Caller(port=int(port), servername=host, transport=transport)


def new_sender(address_file):
    """A sender whose client reaches the server that the controller
    publishes in `address_file`."""
    return Sender(lambda: new_client(published_address(address_file), answers_read=False))


# --- The server: started beside pytest, its address published -------------

def publish(path, text):
    """Writes `text` into the file `path` at once: a reader finds all of it,
    or no file."""
    unfinished = f"{path}.unfinished"
    with open(unfinished, "w", encoding="utf-8") as file:
        file.write(text)
    os.replace(unfinished, path)


def publish_address(path, address):
    host, port = address
    publish(path, f"{READY} {host}:{port}")


def published_address(path):
    """The (host, port) of the server, once the controller has published
    it in the file `path` (when the job is open); waits for it."""
    status, _, said = waited_for(lambda: read_if_there(path), "the report server").partition(" ")
    if status != READY:
        raise RuntimeError(said)
    host, _, port = said.rpartition(":")
    return host, int(port)


def read_if_there(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            return file.read()
    except FileNotFoundError:
        return None


def waited_for(find, what):
    """What `find()` finds (anything but None), looked for again and again
    until START_TIMEOUT has passed."""
    deadline = time.monotonic() + START_TIMEOUT
    while (found := find()) is None:
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what} did not start within {START_TIMEOUT} s")
        time.sleep(WAIT_POLL)
    return found


def server_environment():
    """This process's environment, with the folder that this package was
    loaded from on the server's path, so that the server runs the same
    package (also where pytest's `pythonpath` setting found it), unless it
    is a site folder: the server's interpreter reads those anyway, after
    the standard library, and must not read one before it."""
    import site

    package_parent = os.path.dirname(os.path.dirname(os.path.dirname(__file__)))
    sites = {*site.getsitepackages(), site.getusersitepackages()}
    if os.path.realpath(package_parent) in map(os.path.realpath, sites):
        return None  # the environment as it is
    path = os.environ.get("PYTHONPATH")
    return {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [package_parent, path]))}


class OwnServer:
    """The run's own report server: the stand-alone server program in a
    process of its own, started at once and waited for only by what needs
    its port, so that its start overlaps pytest's. Its console output, which
    names the port, goes into the file `console`."""

    def __init__(self, logsdir, console):
        self.console = console
        with open(console, "wb") as output:
            self.process = subprocess.Popen(
                [sys.executable, "-c", SERVER_PROGRAM, "-p", "1", "-d", logsdir,
                 "-f", SERVER_LOG_FILE],
                stdin=subprocess.DEVNULL, stdout=output, env=server_environment())

    def address(self):
        """(host, port), once the server listens."""
        return SERVER_HOST, waited_for(self.said_port, "the report server")

    def said_port(self):
        """The port that the server's console names; None while it names
        none."""
        ended = self.process.poll() is not None
        ready = READY_LINE.search(read_if_there(self.console) or "")
        if ready:
            return int(ready[1])
        if ended:
            raise RuntimeError(f"the report server ended with status {self.process.returncode}"
                               " before it listened")
        return None

    def stop(self):
        """Interrupts the server, which closes its log, and waits for it."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class ScriptHooks:
    """The hooks of a process that runs tests and reports them itself."""

    script = None

    def pytest_runtest_logstart(self, nodeid):
        if self.script is not None:
            self.script.start_test(nodeid)

    def pytest_runtest_logreport(self, report):
        if self.script is not None:
            self.script.report(report)


class WorkerReporter(ScriptHooks):
    """An xdist worker: a client under the controller's client, with one
    test script; its fault, if any, goes back to the controller."""

    def __init__(self, config, given):
        self.config = config
        self.sender = new_sender(given["address_file"])
        parent_host, parent_pid = given["parent"]
        self.sender.send_plain("register_client", socket.gethostname(), str(os.getpid()),
                               parent_host, parent_pid)
        self.script = ScriptReporter(self.sender, given["logsdir"],
                                     config.workerinput["workerid"])

    @pytest.hookimpl(trylast=True)
    def pytest_sessionfinish(self):
        script, self.script = self.script, None
        fault = script.close()
        if fault:
            self.config.workeroutput[FAULT_OUTPUT_KEY] = fault


class Controller(ScriptHooks):
    """The controlling process: it owns the server (unless it reports into
    one already running), opens and closes the job, and runs the tests
    itself unless xdist's workers do."""

    def __init__(self, config, logsdir, server):
        self.config = config
        self.own_server = server is None
        self.logsdir = os.path.abspath(logsdir or os.path.join(str(config.rootpath), "kelvo-logs"))
        self.address = parse_address(server) if server else None
        self.server = None
        self.opening = None
        self.rendezvous = None
        self.client = None
        self.sender = None
        self.scripts = 0
        # With xdist, every worker's tests as the controller saw them, by
        # worker id, and the workers that died: what a dead worker had not
        # sent yet is reported by the controller at the end, with what the
        # workers' collection found.
        self.seen = {}
        self.dead_workers = []
        self.late_tests = []
        self.faults = []
        self.closed = False
        self.closing = None

    # --- the start: the run's own server starts beside pytest, and nothing
    # waits for it but the senders' threads; a server that a harness runs
    # is reached at once, so that an unreachable one is a usage error

    def start(self):
        os.makedirs(self.logsdir, exist_ok=True)
        self.rendezvous = tempfile.mkdtemp(prefix="kelvo-")
        if self.own_server:
            self.server = OwnServer(self.logsdir, os.path.join(self.rendezvous, "console"))
            self.opening = threading.Thread(target=self.open_own_job, name="kelvo-opening")
            self.opening.start()
        else:
            try:
                self.open_job()
            except Exception as error:
                raise pytest.UsageError(f"kelvo: the report server at {self.address[0]}:"
                                        f"{self.address[1]} cannot be reached or refused the "
                                        f"job: {error}") from error
        self.sender = new_sender(self.address_file())

    def address_file(self):
        """Where the server's address is published for every sender."""
        return os.path.join(self.rendezvous, "server")

    def open_job(self):
        """Registers the controller's client (and, in its own server, opens
        the testsuite and the job execution), then publishes the server's
        address, which every sender waits for."""
        client = new_client(self.address)
        client.connect()
        if self.own_server:
            client.send("start_testsuite", name=self.suite_name(), submitter=self.submitter(),
                        archivefile="")
            client.send("start_batchrun")
        self.client = client
        publish_address(self.address_file(), self.address)

    def open_own_job(self):
        try:
            self.address = self.server.address()
            self.open_job()
        except Exception as error:  # any fault of the reporting, never of a test
            self.faults.append(f"starting the report server: {error}")
            publish(self.address_file(), f"failed {error}")

    def stop_server(self):
        if self.server is not None:
            server, self.server = self.server, None
            server.stop()

    def suite_name(self):
        return setting(self.config, "kelvo_suite_name") or self.config.rootpath.name

    def submitter(self):
        from velmora.kelvo.caller import login_name

        return setting(self.config, "kelvo_submitter") or login_name()

    def distributed(self):
        return self.config.pluginmanager.has_plugin("dsession")

    def new_script(self, taskid):
        self.scripts += 1
        return ScriptReporter(self.sender, self.logsdir, taskid)

    # --- the run

    @pytest.hookimpl(optionalhook=True)
    def pytest_configure_node(self, node):
        self.scripts += 1
        node.workerinput[WORKER_INPUT_KEY] = {
            "address_file": self.address_file(), "logsdir": self.logsdir,
            "parent": (socket.gethostname(), str(os.getpid()))}

    @pytest.hookimpl(optionalhook=True)
    def pytest_testnodedown(self, node, error):
        fault = getattr(node, "workeroutput", {}).get(FAULT_OUTPUT_KEY)
        if fault:
            self.faults.append(f"worker {node.gateway.id}: {fault}")
        if error is not None:
            self.dead_workers.append(node.gateway.id)

    def pytest_runtest_logreport(self, report):
        if self.script is not None:
            self.script.report(report)
            return
        node = getattr(report, "node", None)
        if node is None or self.sender is None:
            return
        tests = self.seen.setdefault(node.gateway.id, {})
        outcome = tests.setdefault(report.nodeid, Outcome(report.nodeid))
        outcome.add(report)

    def pytest_sessionstart(self):
        if not self.distributed():
            self.script = self.new_script("main")

    def pytest_collectreport(self, report):
        if report.passed or self.sender is None:
            return
        if self.script is not None:
            self.script.collect_report(report)
            return
        # With xdist the workers' scripts stand in the job execution until
        # the end: the controller reports what their collection found then.
        self.late_tests.append(Outcome.of_collection(report))

    # --- the end

    # First: every test has been reported (xdist's workers have ended their
    # sessions), and the closing overlaps with xdist's wait for its workers
    # to exit and with pytest's summary of failures.
    @pytest.hookimpl(tryfirst=True)
    def pytest_sessionfinish(self):
        if self.sender is None or self.closed:
            return
        self.closed = True
        if self.script is not None:
            script, self.script = self.script, None
            self.note(script.close())
        else:
            self.note(self.sender.drain())
        # The summary line waits for it.
        self.closing = threading.Thread(target=self.close, name="kelvo-closing")
        self.closing.start()

    def finish_closing(self):
        """Waits for the closing requests, stops the server and marks
        incomplete reports; once."""
        if self.closing is None:
            return
        closing, self.closing = self.closing, None
        try:
            closing.join()
        finally:
            self.stop_server()
        if self.faults and self.own_server:
            with open(os.path.join(self.logsdir, INCOMPLETE_FILE), "w", encoding="utf-8") as mark:
                mark.write("The reports of this run are incomplete:\n")
                mark.writelines(f"{fault}\n" for fault in self.faults)

    def note(self, fault):
        if fault:
            self.faults.append(fault)

    def close(self):
        """The closing requests, then the server's stop, which waits for it
        to end: beside xdist's wait for its workers and pytest's summary."""
        try:
            self.close_job()
        finally:
            self.stop_server()

    def close_job(self):
        """The closing requests, in the one order that works: the contexts
        of dead workers, the job execution, the log view while the
        testsuite is current, the testsuite, then the reports. In a server
        that a harness runs, the harness closes the job: only the tests that
        the controller reports itself are sent, and the reports that need
        no context of the harness's, when asked."""
        def request(name, **values):
            return name, functools.partial(self.client.send, name, **values)

        if self.opening is not None:
            self.opening.join()
        if self.client is None:  # the server did not start: a fault noted already
            return
        late_tests = ("report_late_tests", self.report_late_tests)
        if not self.own_server:
            steps = [late_tests]
            if setting(self.config, "kelvo_reports"):
                steps += [request("generate_xml_reports"), request("generate_xunit")]
        else:
            log_view = os.path.join(self.logsdir, LOG_VIEW_FILE)
            steps = [request("stop_open_contexts"), late_tests,
                     request("stop_batchrun", num_tasks=self.scripts),
                     request("generate_html_logs", file=log_view), request("stop_testsuite"),
                     request("generate_xml_reports"), request("generate_xunit")]
        for name, step in steps:
            try:
                step()
            except Exception as error:  # any fault of the reporting, never of a test
                self.faults.append(f"{name}: {error}")
                return

    def report_late_tests(self):
        """What the workers' collection found, and the tests of dead workers
        that the server never heard of (the worker died before its sender
        sent them; the crash itself is an error, as junitxml counts it), in
        a test script of the controller's."""
        known = self.client.send("get_results") if self.dead_workers else {}
        for worker in self.dead_workers:
            for nodeid, outcome in self.seen.get(worker, {}).items():
                if nodeid not in known.get(worker, {}):
                    outcome.parts.append(f"(reported by the controller: worker {worker} died "
                                         "before it sent this test; its output is lost)\n")
                    self.late_tests.append(outcome)
        if not self.late_tests:
            return
        sender = new_sender(self.address_file())
        self.scripts += 1
        script = ScriptReporter(sender, self.logsdir, "controller")
        for outcome in self.late_tests:
            script.add_test(outcome.title, outcome)
        fault = script.close()
        if fault:
            raise RuntimeError(fault)

    def pytest_terminal_summary(self, terminalreporter):
        self.finish_closing()
        if not self.own_server:
            where = f"reported into the server at {self.address[0]}:{self.address[1]}"
            if setting(self.config, "kelvo_reports"):
                where += ", which wrote its reports into its logs directory"
        else:
            where = f"reports in {self.logsdir}"
        if self.faults:
            where += f" (INCOMPLETE: {'; '.join(self.faults)})"
        terminalreporter.write_line(f"kelvo: {where}")

    def pytest_unconfigure(self):
        self.finish_closing()
        self.stop_server()
        if self.rendezvous is not None:
            shutil.rmtree(self.rendezvous, ignore_errors=True)


def parse_address(text):
    """(host, port) from HOST:PORT; a usage error otherwise."""
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit():
        raise pytest.UsageError(f"kelvo: --kelvo-server needs HOST:PORT, not {text!r}")
    return host, int(port)
