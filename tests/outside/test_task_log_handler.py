"""The task log handler: one UTF-8 line per record, in the server log layout."""
import logging
import os
import re

import pytest

from velmora.log import TaskLogHandler


@pytest.fixture
def logged(tmp_path):
    """A test logger writing through a task log handler; yields the logger
    and a function that closes the handler and returns the file's lines."""
    path = tmp_path / "task.log"
    handler = TaskLogHandler(str(path))
    logger = logging.getLogger("velmora.kelvo.tests.handler")
    logger.addHandler(handler)

    def lines():
        handler.close()
        return path.read_text(encoding="utf-8").splitlines()

    yield logger, lines
    logger.removeHandler(handler)
    handler.close()


def test_records_are_written_one_line_each_with_their_own_time(logged):
    logger, written = logged
    for created, text in ((1_700_000_000.25, "first ü"), (1_700_000_001.5, "second")):
        record = logger.makeRecord(logger.name, logging.WARNING, "", 0, text, (), None)
        record.created, record.msecs = created, (created % 1) * 1000
        logger.handle(record)
    lines = written()
    layout = r"(\d{4}-\d\d-\d\d \d\d:\d\d:(\d\d)),(\d{3}) %d velmora.kelvo.tests.handler WARNING: (.*)"
    parsed = [re.fullmatch(layout % os.getpid(), line).groups() for line in lines]
    assert [(ms, text) for _, _, ms, text in parsed] == [("250", "first ü"), ("500", "second")]
    assert int(parsed[1][1]) == (int(parsed[0][1]) + 1) % 60


def test_an_error_record_carries_its_traceback_after_the_line(logged):
    logger, written = logged
    try:
        raise ValueError("broken")
    except ValueError:
        logger.exception("failed %s", "here")
    lines = written()
    assert lines[0].endswith("velmora.kelvo.tests.handler ERROR: failed here")
    assert lines[1] == "Traceback (most recent call last):" and lines[-1] == "ValueError: broken"
