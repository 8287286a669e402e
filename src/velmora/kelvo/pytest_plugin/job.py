"""The run's control: the server's start (or the harness's server reached),
its restarts when it dies, the job's opening and closing, the reports, and
DIR's marker of incomplete reports."""
import functools
import os
import shutil
import socket
import tempfile
import xmlrpc.client

import pytest

from . import WORKER_INPUT_KEY, rendezvous, setting
from .kept import Condition, Event, Lock, Thread, current_thread, monotonic
from .logsdir import LOG_VIEW_FILE, LogsDir
from .outcomes import sendable
from .own_server import OwnServer
from .rendezvous import publish, publish_address
from .script import ScriptReporter
from .sending import DRAIN_POLL, REACH_TIMEOUT, ResumingCaller, ServerReach, new_sender


# How often the controller looks whether the run's own server has died, and
# how many times it starts it again in one run.
WATCH_POLL = 0.1
RESTARTS = 3
# Seconds between two updates of the count of tests that never ran while
# tests are still being handed over to the sender; it is brought up to date
# whenever the sender has caught up with them.
NEVER_RAN_INTERVAL = 1.0


class Job:
    """The job of the controlling process: it owns the server (unless it
    reports into one already running), opens and closes the job, and
    counts the test scripts. Its faults go into the list `faults`;
    `tests_held()` tells how many collected tests have a testcase in the
    server."""

    def __init__(self, config, logsdir, server, faults, tests_held):
        self.config = config
        self.own_server = server is None
        self.logs = LogsDir(logsdir)
        self.address = parse_address(server) if server else None
        self.faults = faults
        self.server = None
        # Each server started again after the run's own server died is one
        # generation later; `restarted` tells of each new one, or of the
        # fault that ended the restarts.
        self.generation = 0
        self.restarted = Condition()
        self.restart_fault = None
        # Set once the run stops its server; `serving` holds `server` while
        # a restart replaces it or the stop takes it, so that the stop
        # stops every server that was started.
        self.stopping = Event()
        self.serving = Lock()
        self.watcher = None
        self.reach = None
        self.opening = None
        self.opened = Event()
        self.rendezvous = None
        self.claimed = False
        # The client of the job execution, set once the job is open; in the
        # run's own server, the testsuite's client above it is the count's.
        self.client = None
        self.never_ran = NeverRan()
        self.tests_held = tests_held
        self.sender = None
        self.scripts = 0
        self.closing = None
        self.closed = False
        # A Ctrl-C cut the end short: the closing is no longer waited for.
        self.given_up = False

    # --- the start: the run's own server starts beside pytest, and nothing
    # waits for it but the senders' threads; a server that a harness runs
    # is reached at once, so that an unreachable one is a usage error

    def start(self):
        self.rendezvous = tempfile.mkdtemp(prefix="kelvo-")
        self.reach = ServerReach(self.find_address,
                                 self.newer_server if self.own_server else None)
        if not self.own_server:
            self.reach_harness_server()
        self.logs.claim(self.own_server)
        self.claimed = True
        if self.own_server:
            self.server = OwnServer(self.logs.path, self.console())
            self.opening = Thread(target=self.open_own_job, name="kelvo-opening", daemon=True)
            self.opening.start()
        self.sender = new_sender(self.reach, self.keep_never_ran)

    def console(self, generation=0):
        """Where the server of a generation writes its console output."""
        return os.path.join(self.rendezvous, f"console-{generation}")

    def reach_harness_server(self):
        try:
            self.open_job()
        except Exception as error:
            raise pytest.UsageError(f"kelvo: the report server at {self.address[0]}:"
                                    f"{self.address[1]} cannot be reached or refused the "
                                    f"job: {error}") from error
        finally:
            self.opened.set()

    def address_file(self):
        """Where the server's address is published for every worker."""
        return os.path.join(self.rendezvous, "server")

    def open_job(self):
        """Registers the controller's client, which must answer within
        REACH_TIMEOUT, then publishes the server's address, which every
        worker's sender waits for. In its own server, the testsuite's client
        registers first and opens the testsuite, and the process's client,
        under it, opens the job execution: the testsuite stays the current
        context of its client, which keeps the count of tests that never
        ran while the tests run."""
        at = (self.address, 0)
        if self.own_server:
            self.open_testsuite(at)
        parent = suite_client_pid() if self.own_server else None
        ResumingCaller(self.reach, timeout=REACH_TIMEOUT, at=at).connect(parent)
        client = ResumingCaller(self.reach, at=at)
        if self.own_server:
            client.send("start_batchrun")
        with self.restarted:
            self.client = client
        self.publish_server()

    def open_testsuite(self, at):
        """Registers the testsuite's client, a client of this process with a
        reach of its own, and opens the testsuite."""
        pid = suite_client_pid()
        reach = ServerReach(self.find_address, self.newer_server)
        ResumingCaller(reach, timeout=REACH_TIMEOUT, at=at, pid=pid).connect()
        suite_client = ResumingCaller(reach, answers_read=False, at=at, pid=pid)
        suite_client.send("start_testsuite", name=sendable(self.suite_name()),
                          submitter=sendable(self.submitter()), archivefile="")
        self.never_ran.client = suite_client

    def publish_server(self):
        """Publishes the latest server's address, once the job is open."""
        with self.restarted:
            if self.client is not None:
                publish_address(self.address_file(), self.address, self.generation)

    def open_own_job(self):
        try:
            self.address = self.server.address()
            self.watcher = Thread(target=self.watch_own_server, name="kelvo-watcher",
                                  daemon=True)
            self.watcher.start()
            self.open_job()
        except Exception as error:  # any fault of the reporting, never of a test
            self.faults.append(f"starting the report server: {error}")
            publish(self.address_file(), f"failed {error}")
        finally:
            self.opened.set()

    def find_address(self):
        """The latest server's (address, generation) for a sender of this
        process, once the job is open."""
        if not self.opened.wait(rendezvous.START_TIMEOUT):
            raise TimeoutError(f"the report server did not start within "
                               f"{rendezvous.START_TIMEOUT} s")
        with self.restarted:
            if self.client is None:
                raise RuntimeError("the report server did not start")
            return self.address, self.generation

    def newer_server(self, generation):
        """The (address, generation) of a server started after the one of
        `generation` died; waits for its start."""
        with self.restarted:
            if not self.restarted.wait_for(lambda: self.generation > generation or
                                           self.restart_fault, rendezvous.START_TIMEOUT):
                raise TimeoutError(f"the report server did not start again within "
                                   f"{rendezvous.START_TIMEOUT} s")
            if self.restart_fault:
                raise RuntimeError(self.restart_fault)
            return self.address, self.generation

    # --- the run's own server dies: it is started again, resuming the job
    # from its journal, and every process goes on with it

    def watch_own_server(self):
        """Starts the run's own server again each time it ends before the
        run stops it, at most RESTARTS times."""
        while not self.stopping.wait(WATCH_POLL):
            with self.serving:
                server = self.server
            if server is None or (server.process.poll() is not None and
                                  not self.restart_own_server(server.process.returncode)):
                return

    def restart_own_server(self, status):
        """A server that resumes the job of the one that ended with `status`,
        published for every process; a restart that fails, or one too many,
        is a fault, which the waiting clients are told, unless the run's stop
        ended it. Whether the server was started again."""
        generation = self.generation + 1
        try:
            if generation > RESTARTS:
                raise RuntimeError(f"it was started again {RESTARTS} times already")
            # Held at once: the run's stop stops it, even before it listens.
            with self.serving:
                if self.stopping.is_set():
                    return False
                self.server = server = OwnServer(self.logs.path, self.console(generation),
                                                 resumes=True)
            address = server.address()
        except Exception as error:  # any fault of the reporting, never of a test
            if self.stopping.is_set():
                return False
            fault = f"the report server ended with status {status} and cannot resume: {error}"
            with self.restarted:
                self.faults.append(fault)
                self.restart_fault = fault
                self.restarted.notify_all()
            publish(self.address_file(), f"failed {fault}")
            return False
        with self.restarted:
            self.address, self.generation = address, generation
            self.restarted.notify_all()
        self.publish_server()
        return True

    def suite_name(self):
        return setting(self.config, "kelvo_suite_name") or self.config.rootpath.name

    def submitter(self):
        from velmora.kelvo.caller import login_name

        return setting(self.config, "kelvo_submitter") or login_name()

    # --- the test scripts

    def new_script(self, taskid):
        """A script of this process, sent by the controller's sender."""
        self.scripts += 1
        return ScriptReporter(self.sender, self.logs.path, taskid)

    def keep_never_ran(self, caught_up=True):
        """Brings the count of tests that never ran up to date, after the
        requests sent so far: once the sender has `caught_up` with the tests,
        else at most every NEVER_RAN_INTERVAL seconds; a fault is noted
        once."""
        if self.never_ran.fault is not None:
            return
        try:
            self.never_ran.keep(self.tests_held, caught_up)
        except Exception as error:  # any fault of the reporting, never of a test
            self.never_ran.fault = f"set_summary: {error}"
            self.faults.append(self.never_ran.fault)

    def worker_input(self):
        """What a worker needs to open its script (a script counted): the
        server's address when it is known, else the file that publishes it."""
        self.scripts += 1
        with self.restarted:
            known = self.client is not None
            return {WORKER_INPUT_KEY: {
                "address": self.address if known else None, "generation": self.generation,
                "address_file": self.address_file(), "resumable": self.own_server,
                "logsdir": self.logs.path, "parent": (socket.gethostname(), str(os.getpid()))}}

    # --- the end

    def begin_closing(self, late_tests, drained):
        """Starts the closing in a thread of its own: `drained()` waits for
        this process's last requests and names their fault, then come the
        closing requests; the run's end waits for them. `late_tests(known)`
        gives the tests that the controller reports itself, `known()` the
        server's results."""
        self.closed = True
        self.closing = Thread(target=self.close, args=(late_tests, drained),
                              name="kelvo-closing", daemon=True)
        self.closing.start()

    def finish_closing(self):
        """Waits for the closing requests (each waits a limited time for its
        answer) and the server's stop, and marks incomplete reports; once."""
        if self.closing is None or self.given_up:
            return
        closing, self.closing = self.closing, None
        try:
            # A wait without a limit would not wake for a Ctrl-C that
            # another thread of the process took.
            while closing.is_alive():
                closing.join(DRAIN_POLL)
        finally:
            self.stop_server()
        self.logs.settle(self.faults)

    def close(self, late_tests, drained):
        """This process's last requests, the closing requests, then the
        server's stop, which waits for it to end: beside xdist's wait for
        its workers and pytest's own end."""
        try:
            if fault := drained():
                self.faults.append(fault)
            self.close_job(late_tests)
        except Exception as error:  # any fault of the reporting, never of a test
            self.faults.append(f"closing the job: {type(error).__name__}: {error}")
        finally:
            self.stop_server()

    def close_job(self, late_tests):
        """The closing requests, in the one order that works: the job
        execution (its client's own contexts are closed by then), the
        contexts that dead workers left open below it, the count of tests
        that never ran and the log view while the testsuite is current,
        the testsuite, then the reports. In a server that a harness runs,
        the harness closes the job: only the tests that the controller
        reports itself are sent, and the reports that need no context of the
        harness's, when asked."""
        def request(name, **values):
            return name, functools.partial(self.client.send, name, **values)

        if self.opening is not None:
            self.opening.join()
        if self.client is None:  # the server did not start: a fault noted already
            return
        late = ("report_late_tests", functools.partial(self.report_late_tests, late_tests))
        if not self.own_server:
            steps = [late]
            if setting(self.config, "kelvo_reports"):
                steps += [request("generate_xml_reports"), request("generate_xunit")]
        else:
            log_view = self.logs.file(LOG_VIEW_FILE)
            # The job execution's client closes its contexts; then the
            # testsuite's client sends the rest in one batch: one answer to
            # wait for while pytest's own end holds the process.
            steps = [late, ("stop_batchrun", lambda: self.send_in_one_batch(self.client, [
                         ("stop_batchrun", {"num_tasks": self.scripts}),
                         ("stop_open_contexts", {})])),
                     ("set_summary", self.keep_never_ran),
                     ("generate_html_logs", lambda: self.never_ran.send_in_one_batch(
                         self.send_in_one_batch, [("generate_html_logs", {"file": log_view}),
                                                  ("stop_testsuite", {}),
                                                  ("generate_xml_reports", {}),
                                                  ("generate_xunit", {})]))]
        for name, step in steps:
            try:
                step()
            except Exception as error:  # any fault of the reporting, never of a test
                self.faults.append(str(error) if isinstance(error, RequestFault)
                                   else f"{name}: {error}")
                return

    @staticmethod
    def send_in_one_batch(client, requests):
        """Sends the `requests` (name, named values) of `client` in one batch,
        which the server runs in order; the first fault is raised, named by
        its request."""
        calls = [(name, (client.struct(name, values),)) for name, values in requests]
        for (name, _), answer in zip(requests, client.send_batch(calls)):
            if isinstance(answer, xmlrpc.client.Fault):
                raise RequestFault(f"{name}: {answer}")

    def report_late_tests(self, late_tests):
        """The tests that the controller reports itself, in a test script
        of the controller's."""
        outcomes = late_tests(lambda: self.client.send("get_results"))
        if not outcomes:
            return
        sender = new_sender(self.reach)
        self.scripts += 1
        script = ScriptReporter(sender, self.logs.path, "controller")
        for outcome in outcomes:
            script.add_test(outcome.title, outcome)
        fault = script.close()
        if fault:
            raise RuntimeError(fault)

    def stop_server(self):
        """Stops the run's own server, also one that a restart under way
        started and waits for, which ends that restart."""
        self.stopping.set()
        with self.serving:
            server, self.server = self.server, None
        if server is not None and (fault := server.stop()):
            self.faults.append(fault)
        if self.watcher is not None and self.watcher is not current_thread():
            self.watcher.join()

    def give_up(self):
        """Waits no more for the closing, which a daemon thread leaves
        behind at pytest's exit; the server is still stopped."""
        self.given_up = True

    def summary(self):
        """The line that names where the reports are, and the faults."""
        if not self.own_server:
            where = f"reported into the server at {self.address[0]}:{self.address[1]}"
            if setting(self.config, "kelvo_reports"):
                where += ", which wrote its reports into its logs directory"
        else:
            where = f"reports in {self.logs.path}"
        if self.faults:
            where += f" (INCOMPLETE: {'; '.join(self.faults)})"
        return f"kelvo: {where}"

    def end(self):
        """The last of the run: the closing finished, the server stopped,
        DIR marked and released, the rendezvous gone."""
        try:
            self.finish_closing()
            self.stop_server()
            if self.claimed:
                if self.sender is not None and not self.closed:
                    self.faults.append("the run ended before its session finished")
                self.logs.settle(self.faults)
        finally:
            self.logs.release()
            if self.rendezvous is not None:
                shutil.rmtree(self.rendezvous, ignore_errors=True)


class RequestFault(Exception):
    """The fault of one request of a batch, named by the request."""


class NeverRan:
    """The testsuite's count of the tests that never ran: the tests
    collected less those whose testcases the server holds, kept while the
    tests run, so that reports written without the run's end (those of a
    server whose runner was killed) count them too. The testsuite's client
    sends it when it changes, and is used by one thread at a time."""

    def __init__(self):
        self.client = None
        self.lock = Lock()
        # The number of tests collected, once known; the count last sent,
        # and when.
        self.collected = None
        self.sent = None
        self.sent_at = float("-inf")
        self.fault = None

    def keep(self, held, caught_up):
        """Sets the count for the `held()` testcases of collected tests,
        unless the tests go on and it was set less than NEVER_RAN_INTERVAL
        seconds ago."""
        with self.lock:
            if self.client is None or self.collected is None or self.fault is not None:
                return
            if not caught_up and monotonic() - self.sent_at < NEVER_RAN_INTERVAL:
                return
            count = min(self.collected, max(0, self.collected - held()))
            if count != self.sent:
                self.client.send("set_summary", never_ran=count)
                self.sent, self.sent_at = count, monotonic()

    def send_in_one_batch(self, send_in_one_batch, requests):
        """`send_in_one_batch(client, requests)` for the testsuite's client,
        in turn with the count."""
        with self.lock:
            return send_in_one_batch(self.client, requests)


def suite_client_pid():
    """The process id text that names the testsuite's client; the process's
    own id names the client of the job execution, under it."""
    return f"{os.getpid()}-testsuite"


def parse_address(text):
    """(host, port) from HOST:PORT; a usage error otherwise."""
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit():
        raise pytest.UsageError(f"kelvo: --kelvo-server needs HOST:PORT, not {text!r}")
    return host, int(port)
