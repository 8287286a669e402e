"""The rendezvous: once the job is open, the controller publishes the
server's address in a file that every sender waits for (xdist workers
learn the file through their worker input); each server that it starts
again after the run's own server died gets a newer generation there."""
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


def publish_address(path, address, generation):
    """Publishes the address of the server of that generation (0: the
    first, one more for each restart)."""
    host, port = address
    publish(path, f"{READY} {generation} {host}:{port}")


def published_address(path, newer_than=-1):
    """((host, port), generation) of the server, once the controller has
    published one newer than `newer_than` in the file `path` (when the job
    is open); waits for it. A published failure is raised."""
    def newer():
        text = read_if_there(path)
        if text is None:
            return None
        status, _, said = text.partition(" ")
        if status != READY:
            raise RuntimeError(said)
        generation, _, address = said.partition(" ")
        host, _, port = address.rpartition(":")
        return ((host, int(port)), int(generation)) if int(generation) > newer_than else None

    return waited_for(newer, "the report server" if newer_than < 0 else
                      "the report server's restart")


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
