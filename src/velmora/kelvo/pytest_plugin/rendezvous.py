"""The rendezvous: once the job is open, the controller publishes the
server's address in a file that every sender waits for (xdist workers
learn the file through their worker input)."""
import errno
import os
import time

# Seconds that a process waits for the server's start; how often it looks.
START_TIMEOUT = 60
WAIT_POLL = 0.005
# The first word of the published address: the server is ready.
READY = "ready"


def publish(path, text):
    """Writes `text` into the file `path` at once: a reader finds all of it,
    or no file. Its folder is made again if a test removed it; it is written
    again if a test closes its descriptor."""
    def written():
        os.makedirs(os.path.dirname(path), exist_ok=True)
        unfinished = f"{path}.unfinished"
        with open(unfinished, "w", encoding="utf-8") as file:
            file.write(text)
        os.replace(unfinished, path)
        return True

    waited_for(despite_closed_descriptors(written), "the address file")


def publish_address(path, address):
    host, port = address
    publish(path, f"{READY} {host}:{port}")


def published_address(path):
    """The (host, port) of the server, once the controller has published
    it in the file `path` (when the job is open); waits for it."""
    status, _, said = waited_for(lambda: read_if_there(path), "the report server").partition(" ")
    if status != READY:
        raise RuntimeError(said)
    host, _, port = said.rpartition(":")
    return host, int(port)


def read_if_there(path):
    """The text of the file `path`; None when there is none, or when a test
    closed the descriptor under the read."""
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            return file.read()
    except FileNotFoundError:
        return None
    except OSError as error:
        if not closed_under_us(error):
            raise
        return None


def despite_closed_descriptors(action):
    """`action` as a search for `waited_for`: None (try again) when a test
    closed a descriptor under it."""
    def tried():
        try:
            return action()
        except OSError as error:
            if not closed_under_us(error):
                raise
            return None
    return tried


def closed_under_us(error):
    """Whether the OSError `error` says that a descriptor of ours is no
    longer open: a test closed it (`os.closerange`)."""
    return error.errno == errno.EBADF


def waited_for(find, what):
    """What `find()` finds (anything but None), looked for again and again
    until START_TIMEOUT has passed."""
    deadline = time.monotonic() + START_TIMEOUT
    while (found := find()) is None:
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what} did not start within {START_TIMEOUT} s")
        time.sleep(WAIT_POLL)
    return found
