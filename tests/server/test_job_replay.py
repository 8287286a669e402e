"""A whole job over the wire, recorded: every request with the bytes of its
reply or fault, the server log without times and process ids, and every
report file the job leaves. The record must equal the golden one, so a change
of the driver's code that changes any of them shows here.

Set KELVO_WRITE_GOLDEN=1 to write the golden record anew after a change of
behaviour that is meant."""
import datetime as dt
import itertools
import os
import pathlib
import re
import sys

import pytest

from velmora.kelvo.tavdriver import TavDriver
from whole_job import JOB, LOG, placed, send

GOLDEN = pathlib.Path(__file__).parent / "golden" / "job_replay.txt"


# Times that the clock of the test does not fix (its own are of 2024-05-01),
# process ids, ports and addresses.
VARYING = [
    (re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d+ \d+ ", re.M), "<time> <pid> "),
    (re.compile(r"(?!2024-05-01)\d{4}-\d\d-\d\d[ T]\d\d:\d\d:\d\d(,\d+)?"), "<time>"),
    (re.compile(r"\b(pid|process|port) \d{3,}"), r"\1 <number>"),
    (re.compile(r" at 0x[0-9a-f]+"), " at <address>"),
]


def masked(text, tmp):
    text = text.replace(str(tmp), "<tmp>")
    for pattern, replacement in VARYING:
        text = pattern.sub(replacement, text)
    return text


@pytest.fixture
def fixed_clock(monkeypatch):
    """Every element module reads one clock that ticks a second per reading."""
    ticks = itertools.count()
    start = dt.datetime(2024, 5, 1, 10, 0, 0, 250000)
    now = lambda: start + dt.timedelta(seconds=next(ticks))  # noqa: E731
    for name, module in list(sys.modules.items()):
        if name.startswith("velmora") and hasattr(module, "get_time"):
            monkeypatch.setattr(module, "get_time", now)


def record_job(tmp):
    """The whole record of the job, as text."""
    logs, inputs = tmp / "logs", tmp / "inputs"
    inputs.mkdir()
    script_log = inputs / "script.log"
    script_log.write_text("script log\n")
    paths = {LOG: str(script_log), "<logs dir>": str(logs)}
    driver = TavDriver(str(logs), "kelvo.log")
    _, port, _ = driver.start_server()
    lines = []
    try:
        for number, (name, params) in enumerate(JOB):
            with script_log.open("a") as log:
                log.write(f"line {number}\n")
            status, body = send(port, name, placed(params, paths))
            lines += [f">>> {name} {params!r}", f"<<< {status} {body.decode()}"]
        server_log = (logs / "kelvo.log").read_text()
    finally:
        driver.terminate_server()
    lines += ["=== kelvo.log", server_log]
    for path in sorted(logs.rglob("*")):
        if path.is_file() and path.name not in ("kelvo.log", "kelvo.journal"):
            lines += [f"=== {path.relative_to(logs)}", path.read_text(errors="replace")]
    return masked("\n".join(lines) + "\n", tmp)


def test_a_whole_job_replays_byte_for_byte(tmp_path, fixed_clock):
    record = record_job(tmp_path)
    if os.environ.get("KELVO_WRITE_GOLDEN"):
        GOLDEN.write_text(record)
    assert record == GOLDEN.read_text()
