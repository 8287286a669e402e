"""Time and file helpers of the product family."""
import contextlib
import os
import secrets
from datetime import datetime


# What the request that the server is handling reads from outside the job,
# which the server keeps in its journal and a replay of the request reads
# again: the time that every time it stamps reads, and the sizes of the
# files it measures (a FileSizes). None between requests.
request_time = None
request_sizes = None


def get_time():
    """The current local time, to the microsecond; while the server handles
    a request, the server's time for that request."""
    return datetime.now() if request_time is None else request_time


def file_size(path):
    """Size of the file at `path`: the offset of the next byte written to it;
    while the server handles a request, as its FileSizes answers."""
    if request_sizes is None:
        return os.stat(os.fspath(path)).st_size
    return request_sizes.size_of(path)


class FileSizes:
    """The file sizes that one request measures, in their order: each a
    size, or the text of the error that the measurement raised. Made with
    the sizes that a request measured when it was live, it answers its
    replay with them, in turn, and measures once they are used up."""

    def __init__(self, recorded=()):
        self.measured = []
        self._recorded = iter(recorded)

    def size_of(self, path):
        answer = next(self._recorded, None)
        if isinstance(answer, str):
            raise OSError(answer)
        if answer is not None:
            return answer
        try:
            size = os.stat(os.fspath(path)).st_size
        except Exception as error:
            self.measured.append(str(error))
            raise
        self.measured.append(size)
        return size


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
