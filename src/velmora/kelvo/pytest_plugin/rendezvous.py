"""The rendezvous: once the job is open, the controller publishes the
server's address in a file that every sender waits for (xdist workers
learn the file through their worker input)."""
import os
import time

# Seconds that a process waits for the server's start; how often it looks.
START_TIMEOUT = 60
WAIT_POLL = 0.005
# The first word of the published address: the server is ready.
READY = "ready"


def publish(path, text):
    """Writes `text` into the file `path` at once: a reader finds all of it,
    or no file. Its folder is made again if a test removed it."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    unfinished = f"{path}.unfinished"
    with open(unfinished, "w", encoding="utf-8") as file:
        file.write(text)
    os.replace(unfinished, path)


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
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            return file.read()
    except FileNotFoundError:
        return None


def waited_for(find, what):
    """What `find()` finds (anything but None), looked for again and again
    until START_TIMEOUT has passed."""
    deadline = time.monotonic() + START_TIMEOUT
    while (found := find()) is None:
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what} did not start within {START_TIMEOUT} s")
        time.sleep(WAIT_POLL)
    return found
