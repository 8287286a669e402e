"""Logging of the product family: the task log handler that writes a task's
log file."""
import logging
import time

_FORMAT = "%(asctime)s %(process)d %(name)s %(levelname)s: %(message)s"


class _RecordFormatter(logging.Formatter):
    """The standard layout, with the time text made once per second: a server
    writes several records for every request it serves."""

    def __init__(self):
        super().__init__(_FORMAT)
        self._second = None
        self._second_text = ""

    def formatTime(self, record, datefmt=None):
        second = int(record.created)
        if second != self._second:
            self._second_text = time.strftime("%Y-%m-%d %H:%M:%S", self.converter(second))
            self._second = second
        return "%s,%03d" % (self._second_text, record.msecs)

    def format(self, record):
        """As Formatter.format, straight to the layout for a record without
        exception or stack text: the usual record of a request."""
        if record.exc_info or record.exc_text or record.stack_info:
            return super().format(record)
        record.message = record.getMessage()
        record.asctime = self.formatTime(record)
        return _FORMAT % record.__dict__


def _handle_write_error(handler, record, error):
    """Hands `error`, raised by a write of `handler` made outside its emit, to
    the handler's handleError while it is the exception being handled, as emit
    hands it: the standard handleError reads it and its traceback there."""
    try:
        raise error
    except Exception:
        handler.handleError(record)


class TaskLogHandler(logging.FileHandler):
    """Writes every record handed to it into the file at `path`, appending,
    as UTF-8, one line per record with time, process id, logger and level."""

    def __init__(self, path):
        super().__init__(path, mode="a", encoding="utf-8")
        self.setFormatter(_RecordFormatter())

    def emit(self, record):
        """As FileHandler.emit, in one step for an open file: `handle` holds
        the handler's lock already."""
        if self.stream is None:
            return super().emit(record)
        try:
            self.stream.write(self.format(record) + self.terminator)
            self.stream.flush()
        except RecursionError:
            raise
        except Exception:
            self.handleError(record)
        return None
