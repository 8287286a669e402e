"""The hooks of an xdist worker: a client under the controller's client,
with one test script; its fault, if any, goes back to the controller."""
import os
import socket

import pytest

from .script import ScriptHooks, ScriptReporter
from .sending import new_sender

# The key of a worker's output that carries its fault to the controller.
FAULT_OUTPUT_KEY = "kelvo_fault"


class WorkerReporter(ScriptHooks):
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
