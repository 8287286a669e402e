"""The hooks of the controlling process: it runs the job, and runs the
tests itself unless xdist's workers do; with xdist it keeps what each
worker's tests came to, for the tests that a dead worker never sent."""
import pytest

from .job import Job
from .outcomes import Outcome
from .script import ScriptHooks
from .worker import FAULT_OUTPUT_KEY


class Controller(ScriptHooks):
    def __init__(self, config, logsdir, server):
        self.config = config
        self.job = Job(config, logsdir, server)
        # With xdist, every worker's tests as the controller saw them, by
        # worker id, and the workers that died: what a dead worker had not
        # sent yet is reported by the controller at the end, with what the
        # workers' collection found.
        self.seen = {}
        self.dead_workers = []
        self.late_tests = []
        self.closed = False

    def start(self):
        self.job.start()

    def distributed(self):
        return self.config.pluginmanager.has_plugin("dsession")

    # --- the run

    @pytest.hookimpl(optionalhook=True)
    def pytest_configure_node(self, node):
        node.workerinput.update(self.job.worker_input())

    @pytest.hookimpl(optionalhook=True)
    def pytest_testnodedown(self, node, error):
        fault = getattr(node, "workeroutput", {}).get(FAULT_OUTPUT_KEY)
        if fault:
            self.job.note(f"worker {node.gateway.id}: {fault}")
        if error is not None:
            self.dead_workers.append(node.gateway.id)

    def pytest_runtest_logreport(self, report):
        if self.script is not None:
            self.script.report(report)
            return
        node = getattr(report, "node", None)
        if node is None or self.job.sender is None:
            return
        tests = self.seen.setdefault(node.gateway.id, {})
        outcome = tests.setdefault(report.nodeid, Outcome(report.nodeid))
        outcome.add(report)

    def pytest_sessionstart(self):
        if not self.distributed():
            self.script = self.job.new_script("main")

    def pytest_collectreport(self, report):
        if report.passed or self.job.sender is None:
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
        if self.job.sender is None or self.closed:
            return
        self.closed = True
        if self.script is not None:
            script, self.script = self.script, None
            self.job.note(script.close())
        else:
            self.job.note(self.job.sender.drain())
        self.job.begin_closing(self.reported_late)

    def reported_late(self, known_results):
        """What the workers' collection found, and the tests of dead workers
        that the server never heard of (the worker died before its sender
        sent them; the crash itself is an error, as junitxml counts it)."""
        known = known_results() if self.dead_workers else {}
        for worker in self.dead_workers:
            for nodeid, outcome in self.seen.get(worker, {}).items():
                if nodeid not in known.get(worker, {}):
                    outcome.parts.append(f"(reported by the controller: worker {worker} died "
                                         "before it sent this test; its output is lost)\n")
                    self.late_tests.append(outcome)
        return self.late_tests

    def pytest_terminal_summary(self, terminalreporter):
        self.job.finish_closing()
        terminalreporter.write_line(self.job.summary())

    def pytest_unconfigure(self):
        self.job.end()
