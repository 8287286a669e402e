"""The hooks of the controlling process: it runs the job, and runs the
tests itself unless xdist's workers do; with xdist it keeps what each
worker's tests came to, for the tests that a dead worker never sent or
sent in part."""
import sys

import pytest

from .guard import gives_way, guarded
from .job import Job
from .outcomes import LAST_WHENS, Outcome, result_of, sendable
from .script import ScriptHooks
from .worker import FAULT_OUTPUT_KEY

# Kept at import: a test may replace the stream.
stderr = sys.stderr


class Controller(ScriptHooks):
    def __init__(self, config, logsdir, server):
        super().__init__()
        self.config = config
        self.job = Job(config, logsdir, server, self.faults, self.tests_held)
        # With xdist, every worker's tests as the controller saw them, by
        # worker id, and the workers that died: what a dead worker had not
        # sent yet is reported by the controller at the end, with what the
        # workers' collection found.
        self.seen = {}
        self.dead_workers = []
        self.late_tests = []
        # With xdist, the tests that a worker started and pytest has no
        # last report of: the tests that the run stopped in (^C); and those
        # that it has a last report of.
        self.unfinished = set()
        self.finished = set()
        # Without xdist, the testcases of collection errors that the
        # controller's script sent.
        self.collection_testcases = 0
        # A ^C with xdist: the workers may still be sending when the run
        # ends; the closing waits until xdist has ended them.
        self.interrupted = False
        # Registered in pytest's configure, before pytest's own plugins
        # register theirs: run after them.
        config.add_cleanup(self.end_of_run)

    def start(self):
        """Starts the job; a usage error stops the run, any other fault is
        noted."""
        try:
            self.job.start()
        except pytest.UsageError:
            raise
        except Exception as error:  # any fault of the reporting, never of a test
            self.note(f"starting the run's reporting: {type(error).__name__}: {error}")

    def give_up(self, fault):
        super().give_up(fault)
        self.job.give_up()

    def distributed(self):
        return self.config.pluginmanager.has_plugin("dsession")

    # --- the run

    @pytest.hookimpl(optionalhook=True)
    @guarded
    def pytest_configure_node(self, node):
        node.workerinput.update(self.job.worker_input())

    @pytest.hookimpl(optionalhook=True)
    @guarded
    def pytest_testnodedown(self, node, error):
        fault = getattr(node, "workeroutput", {}).get(FAULT_OUTPUT_KEY)
        if fault:
            self.note(f"worker {node.gateway.id}: {fault}")
        if error is not None:
            self.dead_workers.append(node.gateway.id)

    @guarded
    def pytest_runtest_logstart(self, nodeid):
        if self.script is not None:
            self.script.start_test(nodeid)
        else:
            self.unfinished.add(nodeid)

    @guarded
    def pytest_runtest_logreport(self, report):
        if self.script is not None:
            self.script.report(report)
            return
        node = getattr(report, "node", None)
        if node is None or self.job.sender is None:
            return
        tests = self.seen.setdefault(node.gateway.id, {})
        outcome = tests.setdefault(report.nodeid, Outcome(report.nodeid))
        outcome.add(report, result_of(report))
        if report.when in LAST_WHENS:
            self.unfinished.discard(report.nodeid)
            self.finished.add(report.nodeid)
            self.job.sender.wake()

    @guarded
    def pytest_sessionstart(self):
        if not self.distributed() and self.job.sender is not None:
            self.script = self.job.new_script("main")

    @guarded
    def pytest_collectreport(self, report):
        if report.passed or self.job.sender is None:
            return
        if self.script is not None:
            self.script.collect_report(report)
            self.collection_testcases += 1
            return
        # With xdist the workers' scripts stand in the job execution until
        # the end: the controller reports what their collection found then.
        self.late_tests.append(Outcome.of_collection(report))

    @guarded
    def pytest_collection_finish(self, session):
        if self.script is not None:
            self.collected(len(session.items))

    @pytest.hookimpl(optionalhook=True)
    @guarded
    def pytest_xdist_node_collection_finished(self, node, ids):
        if self.job.never_ran.collected is None and self.job.sender is not None:
            self.collected(len(set(ids)))

    def collected(self, count):
        """The number of tests collected, from which the count of tests
        that never ran is kept."""
        self.job.never_ran.collected = count
        self.job.sender.wake()

    def tests_held(self):
        """How many collected tests have a testcase in the server: without
        xdist, the testcases that the controller's script sent, less those
        of collection errors; with xdist, the tests that ended, and by the
        end also those that the run stopped in, which are reported then."""
        if not self.distributed():
            return self.job.reach.sent["stop_testcase"] - self.collection_testcases
        return len(self.finished | self.unfinished if self.job.closed else self.finished)

    # --- the end

    # First: every test has been reported (xdist's workers have ended their
    # sessions), and the closing overlaps with xdist's wait for its workers
    # to exit and with pytest's summary of failures. Guarded: a fault here
    # never keeps junitxml's own sessionfinish from running.
    @pytest.hookimpl(tryfirst=True)
    @gives_way
    @guarded
    def pytest_sessionfinish(self):
        if self.interrupted and self.distributed():
            return
        self.close()

    # After a ^C with xdist: once xdist has ended its workers (their own
    # sessions sent what they could), so that the controller knows what the
    # server never heard.
    @pytest.hookimpl(trylast=True, specname="pytest_sessionfinish")
    @gives_way
    @guarded
    def pytest_sessionfinish_after_the_workers(self):
        if self.interrupted and self.distributed():
            self.close()

    @guarded
    def pytest_keyboard_interrupt(self):
        self.interrupted = True

    # Around pytest's own end (its summary, junitxml): a Ctrl-C that cuts it
    # short ends pytest as it would without the plugin, and the run's end,
    # which runs while that Ctrl-C goes on, then waits for nothing.
    @pytest.hookimpl(wrapper=True, tryfirst=True, specname="pytest_sessionfinish")
    def pytest_sessionfinish_cut_short(self):
        return (yield from self.giving_way_to_ctrl_c("pytest_sessionfinish"))

    @pytest.hookimpl(wrapper=True, tryfirst=True, specname="pytest_unconfigure")
    def pytest_unconfigure_cut_short(self):
        return (yield from self.giving_way_to_ctrl_c("pytest_unconfigure"))

    def giving_way_to_ctrl_c(self, hook):
        try:
            return (yield)
        except KeyboardInterrupt:
            if self.in_owner():
                self.give_up(f"{hook}: interrupted (Ctrl-C) while the reporting ended")
            raise

    def close(self):
        """Starts the job's closing, this process's last requests first, in
        a thread of the job's: pytest's summary and its own end run beside
        it, and the run's end waits for it."""
        if self.job.sender is None or self.job.closed:
            return
        script, self.script = self.script, None
        self.job.begin_closing(self.reported_late,
                               script.close if script is not None else self.job.sender.drain)

    def reported_late(self, known_results):
        """What the workers' collection found; the tests of dead workers
        that the server never heard of (the worker died before its sender
        sent them; the crash itself is an error, as junitxml counts it), and
        after a ^C those of every worker; and the tests that the run stopped
        in (^C), aborted, unless their worker reported them."""
        unsent = self.seen if self.interrupted else self.dead_workers
        known = known_results() if unsent or self.unfinished else {}
        for worker in unsent:
            how = "was stopped" if worker not in self.dead_workers else "died"
            for nodeid, outcome in self.seen.get(worker, {}).items():
                if sendable(nodeid) not in known.get(worker, {}):
                    outcome.parts.append(f"(reported by the controller: worker {worker} {how} "
                                         "before it sent this test; its output is lost)\n")
                    self.late_tests.append(outcome)
        heard = {tcid for tests in known.values() for tcid in tests}
        for nodeid in sorted(self.unfinished):
            if sendable(nodeid) not in heard:
                self.late_tests.append(Outcome.aborted(nodeid))
        return self.late_tests

    def end_of_run(self):
        """A cleanup of pytest's, run after its own end (its summary, its
        garbage collections), which the job's closing overlaps: waits for
        the closing, then names DIR on pytest's terminal, else on standard
        error."""
        self.wait_for_the_closing()
        self.announce()

    @gives_way
    @guarded
    def wait_for_the_closing(self):
        self.job.finish_closing()

    @gives_way
    @guarded
    def announce(self):
        self.job.end()
        terminal = self.config.pluginmanager.get_plugin("terminalreporter")
        if terminal is not None:
            terminal.write_line(self.job.summary())
        else:
            stderr.write(f"{self.job.summary()}\n")
