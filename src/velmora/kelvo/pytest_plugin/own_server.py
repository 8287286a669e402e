"""The run's own report server: the stand-alone server program in a process
of its own beside pytest."""
import os
import re
import signal
import subprocess
import sys

from .logsdir import SERVER_LOG_FILE
from .rendezvous import read_if_there, waited_for

# The stand-alone report server, run by the interpreter that runs pytest with
# the plugin's command line after it.
SERVER_PROGRAM = "from velmora.kelvo.tavdriver import main; main()"
SERVER_HOST = "127.0.0.1"
# The server's console line that names the port it listens on.
READY_LINE = re.compile(r"Kelvo server \(port (\d+)\) ready to receive requests")
# Seconds that the controller waits for the server's end.
STOP_TIMEOUT = 10


def server_environment():
    """This process's environment, with the folder that this package was
    loaded from on the server's path, so that the server runs the same
    package (also where pytest's `pythonpath` setting found it), unless it
    is a site folder: the server's interpreter reads those anyway, after
    the standard library, and must not read one before it."""
    import site

    package_parent = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))))
    sites = {*site.getsitepackages(), site.getusersitepackages()}
    if os.path.realpath(package_parent) in map(os.path.realpath, sites):
        return None  # the environment as it is
    path = os.environ.get("PYTHONPATH")
    return {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [package_parent, path]))}


class OwnServer:
    """The server, started at once and waited for only by what needs its
    port, so that its start overlaps pytest's. Its console output, which
    names the port, goes into the file `console`; should a test remove
    that file, the port is read from the server's log, which names it too.
    Neither is held open: a test may close every descriptor. The server
    runs in a session of its own, so that a terminal's Ctrl-C reaches pytest
    alone, and stops on SIGTERM. A server that `resumes` serves on the job of
    a dead one, from the journal in the logs directory."""

    def __init__(self, logsdir, console, resumes=False):
        self.console = console
        self.server_log = os.path.join(logsdir, SERVER_LOG_FILE)
        with open(console, "wb") as output:
            self.process = subprocess.Popen(
                [sys.executable, "-c", SERVER_PROGRAM, "-p", "1", "-d", logsdir,
                 "-f", SERVER_LOG_FILE, *(["--resume"] if resumes else [])],
                stdin=subprocess.DEVNULL, stdout=output, env=server_environment(),
                start_new_session=True)

    def address(self):
        """(host, port), once the server listens."""
        return SERVER_HOST, waited_for(self.said_port, "the report server")

    def said_port(self):
        """The port that the server's console names; None while it names
        none."""
        ended = self.process.poll() is not None
        ready = self.ready_line()
        if ready:
            return int(ready[1])
        if ended:
            raise RuntimeError(f"the report server ended with status {self.process.returncode}"
                               " before it listened")
        return None

    def ready_line(self):
        console = read_if_there(self.console)
        if console is not None:
            return READY_LINE.search(console)
        # The log of earlier runs too: the line of this server's process.
        return re.search(rf" {self.process.pid} .*{READY_LINE.pattern}",
                         read_if_there(self.server_log) or "")

    def stop(self):
        """Stops the server, which closes its log, and waits for it; the
        fault, if it had to be killed."""
        if self.process.poll() is not None:
            return None
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(STOP_TIMEOUT)
            return None
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return f"the report server did not stop within {STOP_TIMEOUT} s and was killed"
