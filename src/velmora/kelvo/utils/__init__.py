"""File and duration helpers used by the report elements."""
import os


def get_file_size(path):
    """Size of the file at `path`: the offset of the next byte written to it."""
    return os.stat(path).st_size


def get_file_name(path):
    """The name of the file that `path` names ("" for an empty path)."""
    return os.path.basename(path or "")


def format_timedelta(value):
    """Text of a duration, as H:MM:SS with days and microseconds when present."""
    return str(value)
