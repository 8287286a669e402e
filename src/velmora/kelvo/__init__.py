"""Report server: the XML-RPC driver and the report element model."""
import enum
import logging
import sys


class LoggingMode(enum.Enum):
    """How a run's clients write their log files."""

    SingleFile = "single_file"
    FilePerTestcase = "file_per_testcase"


def setup_logger(logsdir=None):
    """Sets up console output for the package logger "velmora.kelvo": records
    of information level and above go to standard output. Calling it again
    adds nothing. `logsdir` is accepted for callers that pass the job's logs
    directory; the server log file there is set up by the driver.
    Returns the package logger."""
    logger = logging.getLogger("velmora.kelvo")
    logger.setLevel(logging.DEBUG)
    if not any(getattr(handler, "_kelvo_console", False) for handler in logger.handlers):
        console = logging.StreamHandler(sys.stdout)
        console.setLevel(logging.INFO)
        console.setFormatter(logging.Formatter("%(asctime)s %(name)s %(levelname)s: %(message)s"))
        console._kelvo_console = True
        logger.addHandler(console)
    return logger
