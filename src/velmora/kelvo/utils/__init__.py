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


def print_block(*lines):
    """Prints the lines to standard output between two rules of 80 asterisks."""
    rule = "*" * 80
    print("\n".join([rule, *map(str, lines), rule]))
