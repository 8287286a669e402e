"""log_it: the five debug records of a call and their order."""
import contextlib
import logging
import multiprocessing
import os
import random
import re
import time

import pytest

import velmora.kelvo
from velmora.kelvo.exceptions import kelvo_faults
from velmora.kelvo.tavdriver import TavDriver
from velmora.kelvo.toplevel.decorators import in_log, log_it, log_it_showing, out_log
from velmora.log import TaskLogHandler


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger="velmora.kelvo.toplevel.decorators")
    return lambda: [r.getMessage() for r in caplog.records
                    if r.name == "velmora.kelvo.toplevel.decorators"]


@log_it
def add(a, b=0):
    return a + b


@log_it
def nothing():
    return None


@log_it
def echo(value):
    return value


@log_it
def outer(x):
    return add(x, b=1)


@log_it
def fails(tcid):
    raise kelvo_faults.TestcaseNotFound(tcid)


def banners(name):
    return in_log % name, out_log % name


def test_banners_are_of_equal_length():
    assert len(in_log) == len(out_log) == 43
    assert len(in_log % "request") == len(out_log % "request")


@pytest.mark.parametrize("call, arguments, result", [
    (lambda: nothing(), "Arguments are: (), {}", "Returning None"),
    (lambda: add(1), "Arguments are: (1,), {}", "Returning 1"),
    (lambda: add("5%", b="%s"), "Arguments are: ('5%',), {'b': '%s'}", "Returning 5%%s"),
    (lambda: echo({"k": "%s"}), "Arguments are: ({'k': '%s'},), {}", "Returning {'k': '%s'}"),
], ids=["no-arguments", "one-positional", "percent-signs", "mapping-result"])
def test_records_of_one_call(records, call, arguments, result):
    call()
    log = records()
    name = log[0].split()[2]
    assert log == [banners(name)[0], arguments, result, banners(name)[1]]


class Shown:
    def __repr__(self):
        return "<shown \u00e9>"


def nested_values():
    """Values whose printable form repr gives in every way: quotes, escapes,
    non-ASCII, big numbers, subclasses, one-item tuples and containers that
    hold themselves."""
    looped_list, looped_dict = [1], {"k": None}
    looped_list.append(looped_list)
    looped_dict["self"] = looped_dict
    texts = ["", "plain", "it's", 'say "hi"', "both ' \"", "back\\slash", "tab\t", "\x7f",
             "\u00e9", "\ud800", "\U0001f600"]
    leaves = texts + [0, -7, 2**70, 1.5, True, None, b"b", Shown(), type("Text", (str,), {})("t")]
    rng = random.Random(3)

    def value(depth):
        kind = rng.randrange(5) if depth < 4 else 0
        if kind < 2:
            return rng.choice(leaves)
        items = [value(depth + 1) for _ in range(rng.randrange(3))]
        if kind == 2:
            return tuple(items)
        if kind == 3:
            return items
        return {rng.choice(texts + [1, (2,)]): item for item in items}

    return [looped_list, looped_dict, (looped_list,), (1,), ()] + [value(0) for _ in range(300)]


class Counted:
    """A repr that differs at each call and holds a lone surrogate."""
    calls = 0

    def __repr__(self):
        Counted.calls += 1
        return f"<{Counted.calls}\ud800>"


class Untruthful:
    def __bool__(self):
        raise ValueError("no truth")


def test_a_repr_is_asked_once_and_a_lone_argument_only_if_a_mapping_for_its_truth(records):
    Counted.calls = 0
    echo([Counted()])
    echo(Untruthful())
    assert records()[1] == "Arguments are: ([<1\ud800>],), {}"
    assert records()[4].startswith("############### Entering")


def test_arguments_are_written_as_repr_writes_them(records):
    values = nested_values()
    for value in values:
        echo(value)
    written = records()[1::4]
    assert written == [f"Arguments are: {(value,)!r}, {{}}" for value in values]


def too_deep_for_repr():
    deep = []
    for _ in range(100_000):  # past the interpreter's recursion limits
        deep = [deep]
    return deep


def test_a_value_too_deep_for_repr_fails_as_repr_fails_and_the_next_call_runs(records):
    deep = too_deep_for_repr()
    with pytest.raises(RecursionError):
        repr(deep)
    for _ in range(3):
        with pytest.raises(RecursionError, match="while getting the repr of an object"):
            echo(deep)
    assert echo([[1]]) == [[1]]


class Watched:
    """Counts the calls of its repr."""
    asked = 0

    def __repr__(self):
        Watched.asked += 1
        return "watched"


def test_no_printable_form_is_made_while_debug_records_are_not_written(caplog):
    caplog.set_level(logging.INFO, logger="velmora.kelvo.toplevel.decorators")
    deep, Watched.asked = too_deep_for_repr(), 0
    assert echo(deep) is deep
    echo(Watched())
    echo(value={"key": Watched()})
    assert Watched.asked == 0 and caplog.records == []


def test_records_carry_the_fields_of_a_standard_record(caplog):
    caplog.set_level(logging.DEBUG, logger="velmora.kelvo.toplevel.decorators")
    before = time.time()
    nothing()
    record = next(r for r in caplog.records if r.name == "velmora.kelvo.toplevel.decorators")
    standard = logging.LogRecord(record.name, logging.DEBUG, "(unknown file)", 0, "", (), None,
                                 "(unknown function)")
    fields, expected = vars(record), vars(standard)
    assert list(fields)[:len(expected)] == list(expected)
    for name in ("levelname", "levelno", "pathname", "lineno", "funcName", "thread",
                 "threadName", "processName", "process"):
        assert fields[name] == expected[name], name
    assert before <= record.created <= time.time()
    assert record.msecs == int((record.created - int(record.created)) * 1000)
    assert record.relativeCreated == (record.created - logging._startTime) * 1000


def test_showing_wrapper_hides_every_value_but_the_shown_ones(records):
    def post(struct, options=None, **named):
        return struct

    wrapped = log_it_showing(post, ["folder"])
    struct = {"folder": "team", "token": "s3cr3t", "nested": {"folder": "x"}}
    assert wrapped(struct, "opt", token="t0k3n", folder="f") is struct
    assert records()[1] == ("Arguments are: ({'folder': 'team', 'token': '<hidden>', "
                            "'nested': '<hidden>'}, 'opt'), {'token': '<hidden>', 'folder': 'f'}")
    assert wrapped.__wrapped__ is post and wrapped.__name__ == "post"
    assert struct == {"folder": "team", "token": "s3cr3t", "nested": {"folder": "x"}}


def test_nested_call_records_lie_inside_the_outer_ones(records):
    assert outer(1) == 2
    assert records() == [
        banners("outer")[0], "Arguments are: (1,), {}",
        banners("add")[0], "Arguments are: (1,), {'b': 1}", "Returning 2", banners("add")[1],
        "Returning 2", banners("outer")[1]]


def test_error_is_logged_and_raised_unchanged(records):
    with pytest.raises(kelvo_faults.TestcaseNotFound) as raised:
        fails(5)
    assert raised.value.faultCode == 102
    assert records()[-2:] == ["Exception 'Testcase with ID 5 not found'", banners("fails")[1]]


def test_exit_requests_get_only_the_exiting_banner(records):
    @log_it
    def leave():
        raise SystemExit(3)

    with pytest.raises(SystemExit):
        leave()
    assert records()[-1] == banners("leave")[1]
    assert not any(r.startswith("Exception") for r in records())


def test_wrapper_carries_the_handler_attributes():
    def handler():
        """Handles."""

    handler.flag = "kept"
    wrapped = log_it(handler)
    assert (wrapped.__name__, wrapped.__doc__, wrapped.__module__, wrapped.flag) == (
        "handler", "Handles.", __name__, "kept")
    assert wrapped.__wrapped__ is handler


@contextlib.contextmanager
def task_log_alone(path):
    """The package logger writing debug records into a task log and nowhere
    else, as a server sets it up; yields the handler."""
    from velmora.log import TaskLogHandler

    package = logging.getLogger("velmora.kelvo")
    saved = package.level, package.propagate, package.handlers
    handler = TaskLogHandler(str(path))
    package.handlers, package.propagate = [handler], False
    package.setLevel(logging.DEBUG)
    try:
        yield handler
    finally:
        handler.close()
        package.level, package.propagate, package.handlers = saved


def logged_lines(handler):
    """The lines of the task log, without their time."""
    handler.flush()
    with open(handler.baseFilename, encoding="utf-8") as log:
        lines = log.readlines()
    assert all(re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} ", line) for line in lines)
    return [line.split(" ", 2)[2] for line in lines]


def test_task_log_lines_are_those_of_the_logging_framework(tmp_path):
    def calls():
        add("5%", b="%s")
        with pytest.raises(kelvo_faults.TestcaseNotFound):
            fails("tc\u00e9")

    with task_log_alone(tmp_path / "task.log") as task_log:
        calls()
        written = logged_lines(task_log)
        task_log.addFilter(lambda record: True)  # makes the framework write them itself
        calls()
        assert logged_lines(task_log) == written * 2
    assert written[0] == f"{os.getpid()} velmora.kelvo.toplevel.decorators DEBUG: " + \
        banners("add")[0] + "\n"
    assert len(written) == 8


@contextlib.contextmanager
def server_logging(logsdir):
    """The package logger as the stand-alone server sets it up: the console of
    setup_logger, for information and above, beside the driver's task log,
    and no other handler (pytest's own are set aside); yields the task log
    handler."""
    package = logging.getLogger("velmora.kelvo")
    saved = package.level, package.propagate, package.handlers
    package.handlers = []
    velmora.kelvo.setup_logger()
    TavDriver(str(logsdir), "kelvo.log")
    (task_log,) = [handler for handler in package.handlers
                   if isinstance(handler, TaskLogHandler)]
    try:
        yield task_log
    finally:
        for handler in package.handlers:
            handler.close()
        package.level, package.propagate, package.handlers = saved


def test_the_servers_debug_lines_skip_the_framework_and_are_its_lines(tmp_path, capsys):
    def calls():
        echo({"tcid": "t\u00e9%s"})
        with pytest.raises(kelvo_faults.TestcaseNotFound):
            fails("tc")

    with server_logging(tmp_path) as task_log:
        emitted = []
        emit = task_log.emit
        task_log.emit = lambda record: (emitted.append(record.getMessage()), emit(record))
        skipped = len(logged_lines(task_log))
        calls()
        written = logged_lines(task_log)[skipped:]
        assert emitted == []
        task_log.addFilter(lambda record: True)  # makes the framework write them itself
        calls()
        assert logged_lines(task_log)[skipped:] == written * 2
    assert len(emitted) == len(written) == 8
    assert "Entering" not in capsys.readouterr().out


def test_a_forked_child_writes_its_own_process_id(tmp_path):
    with task_log_alone(tmp_path / "task.log") as task_log:
        add(1)
        child = multiprocessing.get_context("fork").Process(target=add, args=(2,))
        child.start()
        child.join()
        written = logged_lines(task_log)
    assert [line.split(" ", 1)[0] for line in written] == \
        [str(os.getpid())] * 4 + [str(child.pid)] * 4


def test_a_failed_write_goes_to_the_handlers_error_handling(tmp_path, monkeypatch):
    failures = []
    with task_log_alone(tmp_path / "task.log") as task_log:
        monkeypatch.setattr(task_log, "handleError", failures.append)
        monkeypatch.setattr(task_log.stream, "write", lambda text: 1 / 0)
        assert add(2) == 2
    assert [record.getMessage() for record in failures] == [banners("add")[0], "Returning 2"]


def test_a_record_that_the_file_cannot_take_is_reported_and_the_call_goes_on(tmp_path, capsys):
    with task_log_alone(tmp_path / "task.log"):
        assert echo("\ud800") == "\ud800"  # a lone surrogate has no UTF-8
    reported = capsys.readouterr().err
    assert "--- Logging error ---" in reported and "UnicodeEncodeError" in reported
