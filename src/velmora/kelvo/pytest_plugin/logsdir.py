"""DIR, where the run's logs and reports go: claimed by one run at a time,
and telling the truth about the last run. A run of its own server clears
the reports of an earlier run, and from its start to its successful end
DIR holds the marker INCOMPLETE: a run that is killed, or whose reporting
fails, leaves it (with the faults, when the run could name them)."""
import fcntl
import os

import pytest

INCOMPLETE_FILE = "INCOMPLETE"
SERVER_LOG_FILE = "kelvo.log"
LOG_VIEW_FILE = "log.html"
# What the run's own server writes at the end.
REPORT_FILES = ("ResultsDetails.xml", "ResultsSummary.xml", "xunit.xml", "report.html",
                LOG_VIEW_FILE)
UNFINISHED = ("This run has not finished: its reports are missing or incomplete (pytest "
              "is still running, or ended before it closed the job).\n")
FAULTY = "The reports of this run are incomplete:\n"


class LogsDir:
    def __init__(self, path):
        self.path = path
        self.lock = None
        self.locked = None

    def file(self, name):
        return os.path.join(self.path, name)

    def claim(self, own_server):
        """Makes DIR and marks the run unfinished; with the run's own
        server, also locks DIR for this run and clears an earlier run's
        reports. A usage error when DIR cannot serve."""
        try:
            os.makedirs(self.path, exist_ok=True)
        except OSError as error:
            refuse(f"the logs directory {self.path} cannot be made: {error.strerror or error}")
        if not os.access(self.path, os.W_OK | os.X_OK):
            refuse(f"the logs directory {self.path} cannot be written")
        if own_server:
            self.lock_for_this_run()
            if os.path.islink(self.file(SERVER_LOG_FILE)):
                refuse(f"{self.file(SERVER_LOG_FILE)} is a symbolic link: the run writes no "
                       "file through one")
            for name in REPORT_FILES:
                remove_if_there(self.file(name))
        self.mark(UNFINISHED)

    def lock_for_this_run(self):
        """Holds a lock on DIR until the run ends: a second run into it is
        refused."""
        self.lock = os.open(self.path, os.O_RDONLY | os.O_DIRECTORY)
        self.locked = os.fstat(self.lock)
        try:
            fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            self.release()
            refuse(f"another run is reporting into {self.path}")

    def mark(self, text):
        """Writes the marker INCOMPLETE, DIR made again if a test removed it."""
        os.makedirs(self.path, exist_ok=True)
        with open(self.file(INCOMPLETE_FILE), "w", encoding="utf-8") as mark:
            mark.write(text)

    def settle(self, faults):
        """The end of the run: the marker lists the faults, or goes."""
        if faults:
            self.mark(FAULTY + "".join(f"{fault}\n" for fault in faults))
        else:
            remove_if_there(self.file(INCOMPLETE_FILE))

    def release(self):
        """Closes the lock, unless a test closed it already (its number may
        name another file by now)."""
        if self.lock is not None:
            lock, self.lock = self.lock, None
            if same_file(lock, self.locked):
                os.close(lock)


def refuse(reason):
    raise pytest.UsageError(f"kelvo: {reason}")


def same_file(descriptor, status):
    """Whether the open file `descriptor` is the file of `status`."""
    try:
        now = os.fstat(descriptor)
    except OSError:
        return False
    return (now.st_dev, now.st_ino) == (status.st_dev, status.st_ino)


def remove_if_there(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass
