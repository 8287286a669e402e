"""The task log handler: one UTF-8 line per record, in the server log layout."""
import logging
import os
import re

from velmora.log import TaskLogHandler


def test_records_are_written_one_line_each_with_their_own_time(tmp_path):
    path = tmp_path / "task.log"
    handler = TaskLogHandler(str(path))
    logger = logging.getLogger("velmora.kelvo.tests.handler")
    logger.addHandler(handler)
    try:
        for created, text in ((1_700_000_000.25, "first ü"), (1_700_000_001.5, "second")):
            record = logger.makeRecord(logger.name, logging.WARNING, "", 0, text, (), None)
            record.created, record.msecs = created, (created % 1) * 1000
            logger.handle(record)
    finally:
        logger.removeHandler(handler)
        handler.close()
    lines = path.read_text(encoding="utf-8").splitlines()
    layout = r"(\d{4}-\d\d-\d\d \d\d:\d\d:(\d\d)),(\d{3}) %d velmora.kelvo.tests.handler WARNING: (.*)"
    parsed = [re.fullmatch(layout % os.getpid(), line).groups() for line in lines]
    assert [(ms, text) for _, _, ms, text in parsed] == [("250", "first ü"), ("500", "second")]
    assert int(parsed[1][1]) == (int(parsed[0][1]) + 1) % 60
