"""Logging of the product family: the task log handler that writes a task's
log file."""
import logging

_FORMAT = "%(asctime)s %(process)d %(name)s %(levelname)s: %(message)s"


class TaskLogHandler(logging.FileHandler):
    """Writes every record handed to it into the file at `path`, appending,
    as UTF-8, one line per record with time, process id, logger and level."""

    def __init__(self, path):
        super().__init__(path, mode="a", encoding="utf-8")
        self.setFormatter(logging.Formatter(_FORMAT))
