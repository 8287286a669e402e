"""The package's logger set-up and block printing."""
import logging

import pytest

import velmora.kelvo
from velmora.kelvo.utils import print_block


@pytest.fixture
def package_logger():
    logger = logging.getLogger("velmora.kelvo")
    handlers, level = list(logger.handlers), logger.level
    yield logger
    logger.handlers[:] = handlers
    logger.setLevel(level)


@pytest.mark.parametrize("args", [(), ("/tmp/logs",)], ids=["no-logsdir", "logsdir"])
def test_setup_logger_adds_one_console_handler(package_logger, capsys, args):
    velmora.kelvo.setup_logger(*args)
    assert velmora.kelvo.setup_logger(*args) is package_logger
    added = [h for h in package_logger.handlers if getattr(h, "_kelvo_console", False)]
    assert len(added) == 1
    logging.getLogger("velmora.kelvo.tavdriver").info("server started")
    logging.getLogger("velmora.kelvo.tavdriver").debug("not on the console")
    out = capsys.readouterr().out
    assert "server started" in out and "not on the console" not in out


def test_print_block_frames_the_lines(capsys):
    print_block("stack:", 3)
    rule = "*" * 80
    assert capsys.readouterr().out == f"{rule}\nstack:\n3\n{rule}\n"
