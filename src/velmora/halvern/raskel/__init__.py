"""Records of a job's results for the test-management service (Raskel).

A results upload is made of one `GlobalRecord` (the job's global
attributes), one `ResultRecord` per testcase and subtest, and one
`SummaryRecord` (the job's counts). Each record is an ordered, read-only
mapping of field name to value, built from named fields only; it accepts
any field name, because the global record carries the job's own attribute
names and a result record its custom fields. The fields each record usually
holds are listed on its class. `velmora.halvern.raskel.utils` writes the
records to a results file and posts that file to the service.
"""
from collections.abc import Mapping


class _Record(Mapping):
    """An ordered, read-only mapping of the fields given to the constructor.

    Two records are equal when they are of the same class and hold the same
    fields with the same values in the same order.
    """

    __slots__ = ("_fields",)

    # `self` is positional-only so that a field may be named "self".
    def __init__(self, /, **fields):
        self._fields = fields

    def __getitem__(self, name):
        return self._fields[name]

    def __iter__(self):
        return iter(self._fields)

    def __len__(self):
        return len(self._fields)

    def __eq__(self, other):
        if not isinstance(other, _Record):
            return NotImplemented
        return type(self) is type(other) and list(self.items()) == list(other.items())

    __hash__ = None

    def __repr__(self):
        return f"{type(self).__name__}(**{self._fields!r})"


class GlobalRecord(_Record):
    """The job as a whole: "test_suite" (the suite's name), one field per
    global attribute of the job, and "custom_attr_c" (a mapping that holds
    at least "archive_file")."""

    __slots__ = ()


class ResultRecord(_Record):
    """One testcase or subtest: "descr", "id", "starttime", "stoptime",
    "logfile", "name", "pargs", "result", "script", "script_version",
    "swversion", "hwversion", "fwversion", "tstversion" and "diag", then its
    custom fields."""

    __slots__ = ()


class SummaryRecord(_Record):
    """The job's counts and context: "orvo_user", "orvo_version",
    "cli_arguments", "test_bed", "suite_file_name", "submitter",
    "test_host", "arch_file", "start_time", "num_scripts",
    "num_successes", "num_failures", "num_aborted", "num_never_ran",
    "num_crashes", "num_pauses", "num_reloads", "num_skipped" and
    "end_time"."""

    __slots__ = ()
