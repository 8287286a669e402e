"""What the sample client programs share: their own id option, their client
of the server, and starting the next program of the chain.

Each program of the chain starts the next one as a process of its own, with
the interpreter that runs the chain, tells it the server with `--port` and
`--servername`, and waits for it. A program whose child failed goes on with
its own steps and then ends with a failure status itself, so that a failure
anywhere in the chain reaches the job runner.
"""
import argparse
import os
import subprocess
import sys

from velmora.kelvo.client import TavClient
from velmora.kelvo.tavdriver import TavDriver

# The log file that the sample programs name for every context they open,
# unless the environment names another in LOGFILE_VARIABLE: the simulator
# names one that it made in its own logs directory, which its programs
# inherit.
LOGFILEPATH = "/tmp/logfile.log"
LOGFILE_VARIABLE = "KELVO_SAMPLE_LOGFILE"


def log_file_path():
    """The log file that the contexts of the sample programs name."""
    return os.environ.get(LOGFILE_VARIABLE) or LOGFILEPATH


def own_id(*option_strings, help, args=None):
    """The value of the program's own id option; the empty text when the
    option is absent. Every other argument is left alone."""
    parser = argparse.ArgumentParser()
    parser.add_argument(*option_strings, dest="id", default="", help=help)
    return parser.parse_known_args(args)[0].id


def connected_client():
    """A client of the server that the command line names, connected."""
    client = TavClient.create_from_cli()
    client.connect()
    return client


def start_program(client, program, *id_option):
    """Starts the sample program `program` (with its id option and value,
    if any), told to report to the server of `client`."""
    script = TavDriver._serverlocation + program + ".py"
    return subprocess.Popen([sys.executable, script, *id_option, "--port", str(client._serverport),
                             "--servername", client._servername, "&"])


def run_programs(client, *programs):
    """Starts the sample programs all at once, each given as its name and id
    option, and waits for them in turn. Returns None when each ended well,
    else the text that says which did not."""
    started = [(program, start_program(client, *program)) for program in programs]
    statuses = [(program, process.wait()) for program, process in started]
    failed = [f"{' '.join(program)} ended with exit status {status}"
              for program, status in statuses if status != 0]
    return "; ".join(failed) or None
