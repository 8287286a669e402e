"""File and duration helpers used by the report elements."""
import os

from velmora.utils import utils


def get_file_size(path):
    """Size of the file at `path`: the offset of the next byte written to it;
    while the server handles a request, the size kept for the request's
    replay. Only a path names a file: a number would name one of the
    process's own open descriptors."""
    return utils.file_size(path)


def get_file_name(path):
    """The name of the file that `path` names ("" for an empty path or none).
    A path that is not text (a client may send any value for a handler's log
    file) names the file by its text form."""
    if not path:
        return ""
    return os.path.basename(path if isinstance(path, str) else str(path))


def format_timedelta(value):
    """Text of a duration, as H:MM:SS with days and microseconds when present."""
    return str(value)


def print_block(*lines):
    """Prints the lines to standard output between two rules of 80 asterisks."""
    rule = "*" * 80
    print("\n".join([rule, *map(str, lines), rule]))
