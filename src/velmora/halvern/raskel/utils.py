"""Writing a job's test-management results file and posting it to the service.

`write_raskel_file` writes the records into the results file (layout in
`velmora.halvern.raskel.resultsfile`); `call_importer` posts that file to
the test-management service that `configure_importer` names.

The import request is an HTTP POST to the service's import URL with a JSON
body (UTF-8) holding these members::

    file_name           the results file's name, e.g. "raskel.results"
    results             the results file's text, unchanged
    dns                 identifier of the service's database
    user                user submitting the results
    norix_commands_file path of a file of device commands, as given (not read)
    folder              folder in the service's database
    config_id           configuration identifier
    importer_options    importer options, as given
    extra               object of every further named value

Any 2xx answer means the service took the results. Every other answer, a
redirect included, is a refusal. The request carries no credential of its
own; the body is the only place where option values travel, and neither they
nor the URL's query are ever logged or put into an error message.
"""
import http.client
import json
import os
import urllib.error
import urllib.parse
import urllib.request
from typing import NamedTuple

from velmora.halvern.raskel.resultsfile import format_results
from velmora.utils.utils import replace_file

RESULTS_SUFFIX = ".results"

_NOT_IN_FILE_NAMES = {"/", "\0", os.sep, os.altsep} - {None}


def results_file_name(prefix):
    """The results file's name: `prefix` followed by ".results". The prefix
    must be a plain file name, so that the file lands in the directory it is
    written to."""
    if not isinstance(prefix, str):
        raise TypeError(f"the results file prefix must be text, not {type(prefix).__name__}")
    if prefix in (".", "..") or any(char in prefix for char in _NOT_IN_FILE_NAMES):
        raise ValueError("the results file prefix must be a plain file name "
                         f"(no path separator, not '.' or '..'), not {prefix!r}")
    return prefix + RESULTS_SUFFIX


def write_raskel_file(directory, prefix, global_record, result_records, summary_record):
    """Writes the records into the results file `prefix` + ".results" in
    `directory` (which must exist) and returns the file's path.

    The file is written whole through a temporary file in the same directory
    and then renamed over the old one, so that a failed write leaves the
    earlier file as it was; an existing symbolic link of that name is
    replaced, never followed."""
    path = os.path.join(directory, results_file_name(prefix))
    data = format_results(global_record, result_records, summary_record).encode("utf-8")
    replace_file(path, lambda file: file.write(data))
    return path


#: Seconds that the importer waits for any one network step (connecting,
#: sending, the answer) before it gives up, unless configured otherwise.
DEFAULT_TIMEOUT = 10.0


class ImporterError(Exception):
    """The test-management service refused the results or could not be reached."""


class _Service(NamedTuple):
    url: str | None
    timeout: float


_service = _Service(None, DEFAULT_TIMEOUT)


def configure_importer(url, *, timeout=DEFAULT_TIMEOUT):
    """Names the service that `call_importer` posts to: its import URL
    (http or https), or none for no service, and the seconds to wait for
    any one network step. The owner of the report server sets this before
    starting the server; the server's process inherits it."""
    if url is not None:
        _check_service_url(url)
    if not timeout > 0:
        raise ValueError(f"the importer timeout must be a positive number of seconds, not {timeout!r}")
    global _service
    _service = _Service(url, float(timeout))


def _check_service_url(url):
    parts = urllib.parse.urlsplit(url) if isinstance(url, str) else None
    if not parts or parts.scheme not in ("http", "https") or not parts.hostname:
        raise ValueError("the test-management service URL must be an http or https URL "
                         f"with a host, not {_service_name(url)!r}")


def call_importer(results_path, dns, user, norix_commands_file, folder, config_id,
                  importer_options, /, **extra):
    """Posts the results file at `results_path` to the configured service
    (the request is described in the module's documentation) and returns the
    HTTP status of its answer.

    Raises ImporterError when no service is configured, when the service
    refuses the results or cannot be reached, or when a network step takes
    longer than the configured timeout. The seven values are positional
    only, so any name is free for an extra named value."""
    service = _service
    if service.url is None:
        raise ImporterError("no test-management service is configured (configure_importer)")
    fields = {"dns": dns, "user": user, "norix_commands_file": norix_commands_file,
              "folder": folder, "config_id": config_id, "importer_options": importer_options}
    request = urllib.request.Request(
        service.url, data=_import_body(results_path, fields, extra), method="POST",
        headers={"Content-Type": "application/json; charset=utf-8"})
    try:
        with _opener.open(request, timeout=service.timeout) as answer:
            return answer.status
    except urllib.error.HTTPError as error:
        error.close()
        raise ImporterError(f"the test-management service at {_service_name(service.url)} refused "
                            f"the results: HTTP {error.code} {error.reason}") from None
    except (OSError, http.client.HTTPException) as error:  # URLError, refusals, timeouts, garbled answers
        reason = getattr(error, "reason", error)
        raise ImporterError("cannot reach the test-management service at "
                            f"{_service_name(service.url)}: {reason}") from None


def _import_body(results_path, fields, extra):
    with open(results_path, encoding="utf-8", newline="") as file:
        results = file.read()
    body = {"file_name": os.path.basename(results_path), "results": results, **fields, "extra": extra}
    return json.dumps(body, ensure_ascii=False).encode("utf-8")


def _service_name(url):
    """The URL without credentials, query or fragment, for messages."""
    parts = urllib.parse.urlsplit(str(url))
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc.rpartition("@")[2], parts.path, "", ""))


class _RefuseRedirects(urllib.request.HTTPRedirectHandler):
    """A redirected POST would be sent on as a GET without the results, and
    its answer taken for success; a redirect is a refusal instead."""

    def redirect_request(self, *args, **kwargs):
        return None


_opener = urllib.request.build_opener(_RefuseRedirects)
