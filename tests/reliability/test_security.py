"""What the server lets in: it listens on 127.0.0.1 only, and markup in any
text that clients send reaches no HTML page unescaped. The other promises
are proved where their code is tested:

- process-control operations and private names cannot be called remotely:
  tests/server/test_serving.py::test_private_process_and_unknown_names_are_refused;
- request-named files are never written through a symbolic link:
  tests/reports/test_html_logs.py::test_a_symbolic_link_is_replaced_not_written_through
  (the log view page) and
  tests/raskel/test_resultsfile.py::test_a_symbolic_link_of_the_name_is_replaced_not_followed
  (the test-management file), and the report files of the logs directory:
  tests/reports/test_xunit_report.py::test_a_symbolic_link_in_place_of_a_report_is_replaced_not_followed;
- test-management prefixes cannot leave the logs directory:
  tests/reports/test_raskel_report.py::test_a_prefix_that_is_no_plain_file_name_is_refused."""
import pathlib
import socket
import struct

import pytest

TCP_TABLES = [pathlib.Path("/proc/net/tcp"), pathlib.Path("/proc/net/tcp6")]
LISTEN = "0A"
# 127.0.0.1 as the tables write it: hexadecimal, in the host's byte order.
LOOPBACK = "%08X" % struct.unpack("=I", socket.inet_aton("127.0.0.1"))


def listening_addresses(port):
    """The local addresses of the sockets that listen on `port`, as the
    kernel's tables show them (hexadecimal, in the host's byte order)."""
    found = []
    for table in TCP_TABLES:
        for line in table.read_text().splitlines()[1:]:
            local, state = line.split()[1], line.split()[3]
            address, local_port = local.split(":")
            if state == LISTEN and int(local_port, 16) == port:
                found.append(address)
    return found


@pytest.mark.skipif(not TCP_TABLES[0].exists(), reason="reads the kernel's socket table")
def test_the_server_listens_on_127_0_0_1_only(driver):
    _, port, host = driver.start_server()
    try:
        assert host == "127.0.0.1"
        assert listening_addresses(port) == [LOOPBACK]
    finally:
        driver.terminate_server()


def markup(number):
    """A text that breaks a page unless escaped, one per place it is sent."""
    return f"\"'<x{number}>&"


def test_markup_in_client_texts_reaches_no_html_page_unescaped(served, driver, tmp_path,
                                                                 log_view_page):
    log = tmp_path / "job.log"
    log.write_text("the job's log\n")
    me = {"clienthost": "127.0.0.1", "pid": "runner"}
    send = lambda request, **values: getattr(served, request)(dict(me, **values))
    texts = iter(markup(number) for number in range(1, 100))
    served.register_client(me["clienthost"], me["pid"], "none", "0")
    send("start_testsuite", name=next(texts), submitter=next(texts), user=next(texts),
         archivefile=next(texts))
    send("set_initinfo", testbed=next(texts), release=next(texts), image=next(texts))
    send("start_batchrun")
    send("start_testscript", logfilepath=str(log), taskid=next(texts))
    send("set_initinfo", script={"name": next(texts), "path": next(texts)}, pargs=next(texts))
    send("start_commonsetup", logfilepath=str(log), description=next(texts))
    send("start_sharedpart", name=next(texts))
    send("set_runinfo", comment=next(texts), diag=next(texts))
    send("stop_sharedpart", result={"value": "passed"})
    send("stop_commonsetup")
    send("start_testcase", tcid=next(texts), name=next(texts), description=next(texts),
         logfilepath=str(log))
    send("add_customentry", name=next(texts), value=next(texts))
    send("start_trialsegment", sectionid=next(texts), description=next(texts),
         logfilepath=str(log))
    with log.open("a") as section_log:
        section_log.write(f"{next(texts)}\n")
    send("add_checkpoint", name=next(texts), result=next(texts))
    send("start_trialstage", id=next(texts), index="1", name=next(texts), logfilepath=str(log),
         continue_=True)
    send("stop_trialstage", result={"value": next(texts)})
    send("stop_trialsegment", result={"value": "failed"})
    send("stop_testcase", result={"value": "failed"})
    send("stop_testscript")
    send("stop_batchrun")
    page = log_view_page(send)
    send("generate_xunit", quayhub_url=f"https://q.example/{next(texts)}")

    for html in (page.read_text(), (pathlib.Path(driver._logsdir) / "report.html").read_text()):
        assert "<x" not in html and "\"'" not in html
    shown = page.read_text()
    assert "&lt;x1&gt;" in shown and "&lt;x23&gt;" in shown  # the testsuite's name, the log
