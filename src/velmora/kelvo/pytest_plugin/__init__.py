"""Reports a pytest run to a report server: `pytest --kelvo-logs=DIR`.

pytest loads this plugin from the package's `pytest11` entry point, and it
stays idle until `--kelvo-logs` (or `--kelvo-server`, or their ini settings)
asks for it; until then importing it loads only this module: no extension
module and no server code, since every pytest run in the environment
imports it.

The controlling process (the only process without pytest-xdist, the
controller with it) starts a server with DIR as its logs directory, opens
the testsuite and the job execution, and at the end closes them and writes
every report into DIR. Each process that runs tests is a client under the
controller's client and opens one test script, with a log file of its own in
DIR. Each test is a testcase named by its node id, whose result is what
pytest's junitxml plugin counts for it.

The parts, each a module of this package:

- `outcomes`: what junitxml counts for a test's reports, and the text that
  the log view shows for it;
- `script`: one test script per process that runs tests, fed by the hooks
  of that process (`ScriptHooks`);
- `sending`: the background sender of each process, which sends its
  requests in order so that tests never wait for the server, and the
  clients that go on with a restarted server, sending again only what it
  does not hold;
- `rendezvous`: where the controller publishes the server's address for
  every sender, and each restarted server's after it;
- `own_server`: the run's own server, the stand-alone server program in a
  process of its own, which may resume a dead server's job;
- `job`: the run's control: the job's opening, the restarts of a dead
  server, the count of tests that never ran, the job's closing, the
  reports and the marker of incomplete reports;
- `controller` and `worker`: the hooks of the controlling process and of
  an xdist worker;
- `kept`: the standard library's threads, locks, queues and clock, as they
  were before any test could replace them.

Reporting never changes an outcome: the exit status is pytest's own. A
harness's server (`--kelvo-server`) that cannot be reached at the start is
a usage error; any other fault is named in the line that names DIR, which
ends the run's output, and in DIR/INCOMPLETE, and the reports are marked
incomplete.
"""
import os

# The key under which a worker's input carries what the plugin hands it.
WORKER_INPUT_KEY = "kelvo"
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


def logs_directory(config):
    """DIR as an absolute path: from the command line, relative to where
    pytest was started; from the ini file, relative to its folder."""
    given = config.getoption("kelvo_logs")
    if given:
        return os.path.abspath(os.path.join(config.invocation_params.dir, given))
    ini = config.getini("kelvo_logs")
    if ini:
        folder = config.inipath.parent if config.inipath else config.invocation_params.dir
        return os.path.abspath(os.path.join(folder, ini))
    return None


def pytest_configure(config):
    workerinput = getattr(config, "workerinput", None)
    if workerinput is not None:
        if WORKER_INPUT_KEY in workerinput:
            from .worker import WorkerReporter

            worker = WorkerReporter(config)
            config.pluginmanager.register(worker, "kelvo-worker")
            worker.start(workerinput[WORKER_INPUT_KEY])
        return
    if config.getoption("help") or config.getoption("version"):
        return  # pytest only prints its help or version: nothing to report
    logsdir, server = logs_directory(config), setting(config, "kelvo_server")
    if logsdir or server:
        from .controller import Controller

        default = os.path.join(str(config.rootpath), "kelvo-logs")
        controller = Controller(config, logsdir or default, server)
        config.pluginmanager.register(controller, "kelvo-controller")
        controller.start()
