"""The hooks of an xdist worker: a client under the controller's client,
with one test script; its faults, if any, go back to the controller."""
import os
import socket

import pytest

from .guard import gives_way, guarded
from .script import ScriptHooks, ScriptReporter
from .sending import new_sender, worker_reach

# The key of a worker's output that carries its faults to the controller.
FAULT_OUTPUT_KEY = "kelvo_fault"


class WorkerReporter(ScriptHooks):
    def __init__(self, config):
        super().__init__()
        self.config = config

    @guarded
    def start(self, given):
        """Opens the worker's script. The server's address is read here,
        before any conftest or test of the worker runs: a test may remove
        the file that publishes it."""
        reach = worker_reach(given)
        reach.current()
        self.sender = new_sender(reach)
        parent_host, parent_pid = given["parent"]
        self.sender.send_plain("register_client", socket.gethostname(), str(os.getpid()),
                               parent_host, parent_pid)
        self.script = ScriptReporter(self.sender, given["logsdir"],
                                     self.config.workerinput["workerid"])

    @pytest.hookimpl(trylast=True)
    def pytest_sessionfinish(self):
        self.close_script()
        if self.faults and self.in_owner():
            self.config.workeroutput[FAULT_OUTPUT_KEY] = "; ".join(self.faults)

    @gives_way
    @guarded
    def close_script(self):
        script, self.script = self.script, None
        if script is not None:
            self.note(script.close())
