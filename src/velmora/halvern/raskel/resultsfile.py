"""The text layout of a test-management results file, and its reader.

Layout 1, as `format_results` writes it (UTF-8, lines end in a line feed)::

    # raskel results, layout 1

    [global]
    test_suite = "nightly"
    custom_attr_c = {"archive_file": "/logs/nightly.tgz"}

    [result]
    id = "tc_link.sub_a(V1)"
    result = "PASSED"
    diag = "first line\\nsecond line"
    "Custom Field" = "X"

    [summary]
    num_scripts = 1

- The first line names the layout and its version; a reader refuses any
  other first line.
- One section per record, in this order: ``[global]``, one ``[result]`` per
  result record in the order given, ``[summary]``.
- Inside a section, one line per field in the record's order:
  ``key = value``. The value is JSON on one line (text in double quotes with
  its line breaks escaped, numbers, ``true``/``false``, ``null``, lists,
  objects), so every value reads back with the type it was written with.
- A key is written bare when it is a plain word (letters, digits, "_", "."
  and "-", starting with a letter, digit or "_"); any other key is written
  as a JSON string.
- Blank lines and lines starting with "#" carry no data.
"""
import json
import re

from velmora.halvern.raskel import GlobalRecord, ResultRecord, SummaryRecord

HEADER = "# raskel results, layout 1"

_RECORD_CLASSES = {"global": GlobalRecord, "result": ResultRecord, "summary": SummaryRecord}
_BARE_KEY = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]*\Z")
_ASSIGN = " = "
_encode = json.JSONEncoder(ensure_ascii=False, allow_nan=False).encode
_decoder = json.JSONDecoder()


def format_results(global_record, result_records, summary_record):
    """The text of a results file holding the three kinds of records."""
    sections = [("global", global_record), *(("result", record) for record in result_records),
                ("summary", summary_record)]
    lines = [HEADER]
    for section, record in sections:
        lines += ["", f"[{section}]"]
        lines += [_field_line(section, key, value) for key, value in record.items()]
    return "\n".join(lines) + "\n"


def parse_results(text):
    """The records of a results file's text: (global record, list of result
    records, summary record). Raises ValueError, naming the line, for text
    that does not follow the layout."""
    lines = text.split("\n")
    if lines[0] != HEADER:
        raise ValueError(f"not a test-management results file: the first line is not {HEADER!r}")
    sections = []
    for number, line in enumerate(lines[1:], start=2):
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            sections.append((_section_name(line, number), {}))
            continue
        if not sections:
            raise _line_error(number, "a field before the first section")
        key, value = _parse_field(line, number)
        fields = sections[-1][1]
        if key in fields:
            raise _line_error(number, f"field {key!r} is given twice")
        fields[key] = value
    return _records(sections)


def read_raskel_file(path):
    """The records of the results file at `path`, as `parse_results` gives them."""
    with open(path, encoding="utf-8") as file:
        return parse_results(file.read())


def _field_line(section, key, value):
    key_text = key if _BARE_KEY.match(key) else _encode(key)
    try:
        return f"{key_text}{_ASSIGN}{_encode(value)}"
    except (TypeError, ValueError) as error:
        raise type(error)(f"field {key!r} of the {section} record cannot be written: {error}") from None


def _section_name(line, number):
    name = line[1:-1] if line.endswith("]") else None
    if name not in _RECORD_CLASSES:
        raise _line_error(number, f"unknown section {line!r}")
    return name


def _parse_field(line, number):
    try:
        if line.startswith('"'):
            key, end = _decoder.raw_decode(line)
        else:
            key = line.partition(_ASSIGN)[0]
            end = len(key)
            if not _BARE_KEY.match(key):
                raise ValueError("a key is a plain word or a JSON string")
        if not line.startswith(_ASSIGN, end):
            raise ValueError(f"expected 'key{_ASSIGN}value'")
        return key, _decoder.decode(line[end + len(_ASSIGN):])
    except ValueError as error:
        raise _line_error(number, str(error)) from None


def _records(sections):
    names = [name for name, _ in sections]
    if len(names) < 2 or names[0] != "global" or names[-1] != "summary" or \
            any(name != "result" for name in names[1:-1]):
        raise ValueError("a results file holds one [global] section, then the [result] sections, "
                         "then one [summary] section")
    records = [_RECORD_CLASSES[name](**fields) for name, fields in sections]
    return records[0], records[1:-1], records[-1]


def _line_error(number, message):
    return ValueError(f"results file line {number}: {message}")
