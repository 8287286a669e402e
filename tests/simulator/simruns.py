"""Helpers of the client and simulator tests: the requests that a server log
shows, processes, and what a run of the simulator left."""
import ast
import os
import re
import subprocess
import sys
import sysconfig
from dataclasses import dataclass
from pathlib import Path

import velmora

# The folder that holds the package under test, for processes started from
# another working directory.
PACKAGE_PARENT = str(Path(velmora.__file__).resolve().parent.parent)
LOG_RECORD = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} ")
ENTERING = re.compile(r"Entering (\w+) #")
ARGUMENTS = re.compile(r"Arguments are: \(<[^>]*>,? ?(.*)\), \{\}$")
SERVER_PID = re.compile(r"Kelvo Server has been started on host \S+ with pid (\d+)")


def logged_requests(log_text):
    """The requests that the log shows, as (name, arguments) in order of
    arrival: each call traced by log_it with arguments besides the driver
    (the process operations have none)."""
    requests, entered = [], None
    for line in log_text.splitlines():
        if match := ENTERING.search(line):
            entered = match.group(1)
        elif entered and (match := ARGUMENTS.search(line)):
            arguments = tuple(ast.literal_eval(f"[{match.group(1)}]"))
            if arguments:
                requests.append((entered, arguments))
            entered = None
    return requests


def arguments_of(log_text, name):
    return [arguments for request, arguments in logged_requests(log_text) if request == name]


def is_running(pid):
    """Whether the process exists and is not a zombie waiting to be reaped."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def with_package_path(env):
    return {**env, "PYTHONPATH": os.pathsep.join(filter(None, [PACKAGE_PARENT,
                                                               env.get("PYTHONPATH")]))}


@dataclass
class SimulatorRun:
    """What one run of the simulator left: its status, its output, and the
    server log in the logs directory that it printed."""

    returncode: int
    stdout: str
    stderr: str

    @property
    def own_lines(self):
        """The simulator's own printed lines, without the log records."""
        return [line for line in self.stdout.splitlines() if not LOG_RECORD.match(line)]

    @property
    def logsdir(self):
        return Path(self.own_lines[0].split(": ", 1)[1])

    @property
    def log(self):
        return (self.logsdir / "logfile.log").read_text()

    @property
    def server_pid(self):
        return int(SERVER_PID.search(self.log).group(1))


def installed_simulator():
    """The console script when the package under test is an installed one
    (as a new user runs it); else, in a development tree, the module."""
    scripts = Path(sysconfig.get_path("scripts"))
    package = Path(velmora.__file__).resolve()
    site = {Path(sysconfig.get_path(key)).resolve() for key in ("purelib", "platlib")}
    if site & set(package.parents):
        return [str(scripts / "kelvo-simulate")], dict(os.environ)
    return [sys.executable, "-m", "velmora.kelvo.dravel_mock"], with_package_path(os.environ)


def run_simulator(command, env, workdir):
    """Runs a simulator command in the working directory `workdir`, where it
    also makes its logs directory."""
    done = subprocess.run(command, cwd=workdir, env={**env, "TMPDIR": str(workdir)},
                          capture_output=True, text=True, timeout=120)
    return SimulatorRun(done.returncode, done.stdout, done.stderr)


def run_with_stand_ins(workdir, *options):
    """Runs the simulator against stand-ins for the driver's requests
    (standin.py), with the stand-in options given."""
    standin = str(Path(__file__).with_name("standin.py"))
    return run_simulator([sys.executable, standin, *options], with_package_path(os.environ),
                         workdir)
