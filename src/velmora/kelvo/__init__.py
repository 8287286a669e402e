"""Report server: the XML-RPC driver and the report element model."""
import enum


class LoggingMode(enum.Enum):
    """How a run's clients write their log files."""

    SingleFile = "single_file"
    FilePerTestcase = "file_per_testcase"
