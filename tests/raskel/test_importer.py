"""Posting the results file to a test-management service of the test's own on 127.0.0.1."""
import json
import logging

import pytest

from velmora.halvern.raskel.utils import ImporterError, call_importer, configure_importer

RESULTS_TEXT = "# raskel results, layout 1\n\n[global]\ntest_suite = \"n\u00e9\"\n\n[summary]\n"
IMPORTER_ARGS = ("db1", "alice", "/cmds/norix.txt", "team/nightly", "cfg7", "--token s3cr3t")


@pytest.fixture(autouse=True)
def no_service_afterwards():
    yield
    configure_importer(None)


@pytest.fixture
def results_file(tmp_path):
    path = tmp_path / "raskel.results"
    path.write_bytes(RESULTS_TEXT.encode("utf-8"))
    return str(path)


def test_the_file_and_the_values_are_posted_as_one_json_body(service, results_file):
    configure_importer(service.url, timeout=2)
    assert call_importer(results_file, *IMPORTER_ARGS, user="extra-user", label="nightly") == 200
    ((method, path, content_type, body),) = service.server.received
    assert (method, path, content_type) == ("POST", "/import", "application/json; charset=utf-8")
    assert json.loads(body) == {
        "file_name": "raskel.results", "results": RESULTS_TEXT, "dns": "db1", "user": "alice",
        "norix_commands_file": "/cmds/norix.txt", "folder": "team/nightly", "config_id": "cfg7",
        "importer_options": "--token s3cr3t", "extra": {"user": "extra-user", "label": "nightly"}}


@pytest.mark.parametrize("status, answer", [(403, "HTTP 403 Forbidden"),
                                            (500, "HTTP 500 Internal Server Error"),
                                            (302, "HTTP 302 Found")])
def test_a_refusal_is_an_error_that_shows_no_secret(service, results_file, caplog, status, answer):
    caplog.set_level(logging.DEBUG)
    service.server.status = status
    configure_importer(service.url + "?key=s3cr3t", timeout=2)
    with pytest.raises(ImporterError, match=f"at {service.url} refused the results: {answer}") as caught:
        call_importer(results_file, *IMPORTER_ARGS)
    assert len(service.server.received) == 1, "a redirect is not followed"
    assert "s3cr3t" not in str(caught.value) + caplog.text


def test_an_unreachable_service_is_an_error(free_port, results_file):
    configure_importer(f"http://127.0.0.1:{free_port}/import", timeout=2)
    with pytest.raises(ImporterError, match="cannot reach the test-management service .*refused"):
        call_importer(results_file, *IMPORTER_ARGS)


def test_a_service_that_never_answers_is_given_up_after_the_timeout(silent_port, results_file):
    configure_importer(f"http://127.0.0.1:{silent_port}/import", timeout=0.2)
    with pytest.raises(ImporterError, match="cannot reach the test-management service .*timed out"):
        call_importer(results_file, *IMPORTER_ARGS)


def test_without_a_configured_service_the_import_fails(results_file):
    with pytest.raises(ImporterError, match="no test-management service is configured"):
        call_importer(results_file, *IMPORTER_ARGS)


@pytest.mark.parametrize("url, timeout", [("ftp://127.0.0.1/import", 1), ("127.0.0.1:8080", 1),
                                          ("http:///import", 1), (8080, 1),
                                          ("http://127.0.0.1/import", 0)],
                         ids=["scheme", "no-scheme", "no-host", "not-text", "zero-timeout"])
def test_a_service_setting_that_cannot_work_is_refused(url, timeout):
    with pytest.raises(ValueError, match="must be"):
        configure_importer(url, timeout=timeout)
