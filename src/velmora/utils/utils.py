"""Time and file helpers of the product family."""
import contextlib
import os
import secrets
from datetime import datetime


def get_time():
    """The current local time, to the microsecond."""
    return datetime.now()


def replace_file(path, write):
    """Writes the file at `path` whole: `write(file)` fills a new temporary
    file (binary) in the same directory, which then replaces `path` by a
    rename. A failure never leaves a half-written file: an earlier file at
    `path` stays as it was and no temporary file is left behind. A file
    system error is raised as OSError with `path` as its file name, whatever
    step failed. An existing symbolic link at `path` is replaced, never
    followed."""
    directory, name = os.path.split(path)
    temporary = os.path.join(directory, f".{name}.{secrets.token_hex(8)}.tmp")
    try:
        # O_EXCL creates a new file and follows no link; 0o666 lets the umask decide.
        descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        try:
            with os.fdopen(descriptor, "wb") as file:
                write(file)
                file.flush()
                os.fsync(file.fileno())
            os.replace(temporary, path)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(temporary)
            raise
    except OSError as error:
        raise OSError(error.errno, error.strerror, path) from error
