"""Attribute reads and method calls on report elements against a plain Python
object with the same fields and the same methods written in Python.

A section (TrialSegment) is read as Python callers read it: its fields (name,
times, sub-elements, the lists of steps and checkpoints, the `extra` mapping)
and calls of its methods without arguments, once as it is made and once after
a report has rendered it (a render must leave later reads as fast as before).
The plain object is a class whose constructor sets the same fields in the same
order. Each figure is the best of several rounds, in nanoseconds per read or
call.

Targets: field reads within 1.5x of the plain object, method calls within 2x
(native methods cost a little more to call than Python ones).

Run: PYTHONPATH=src python bench/bench_element_access.py [--quick]
"""
import sys
import time

from benchargs import command_line, run_size
from velmora.kelvo.testscript.trialsegment import TrialSegment
from velmora.kelvo.toplevel.kelvonode import report_text

ROUNDS = {"full": (7, 200_000), "quick": (3, 20_000)}


class PlainSection:
    """The plain object: the section's fields, its methods in Python."""

    def __init__(self, fields):
        for name, value in fields.items():
            setattr(self, name, value)

    def get_tag(self):
        return self.tag

    def isstarted(self):
        return self._isstarted

    def isstopped(self):
        return self._isstopped

    def get_parent(self):
        return self._parent

    def get_logfile(self):
        if hasattr(self, "logfile"):
            return self.logfile
        if hasattr(self, "initinfo"):
            return getattr(self.initinfo, "logfile", None)
        return None


def plain_fields(section):
    fields = dict(vars(section))
    fields.setdefault("_isstarted", False)
    fields.setdefault("_isstopped", False)
    fields.setdefault("_parent", None)
    return fields


def loop_over(accesses):
    """A function that makes the accesses (attribute reads or calls, as
    written) on its item in a loop. Written out as source, so that the
    interpreter sees each access as Python code would write it."""
    body = "\n".join(f"        item.{access}" for access in accesses)
    namespace = {}
    exec(f"def work(item, passes):\n    for _ in range(passes):\n{body}\n", namespace)
    work = namespace["work"]
    work.accesses = len(accesses)
    return work


FIELDS = ("name", "starttime", "runinfo", "result", "logfile", "trialstages", "extra", "xref",
          "checkpoints", "sharedparts")
CALLS = ("get_tag()", "isstarted()", "isstopped()", "get_parent()", "get_logfile()")
WORKS = {
    "field reads": (loop_over(FIELDS), 1.5),
    "method calls": (loop_over(CALLS), 2.0),
}


def nanoseconds_each(work, item, rounds, passes):
    work(item, passes // 10)  # lets the interpreter specialise the loop first
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        work(item, passes)
        best = min(best, time.perf_counter() - start)
    return best / (passes * work.accesses) * 1e9


def main():
    parser = command_line(__doc__, quick_help="few rounds (smoke run)")
    rounds, passes = ROUNDS[run_size(parser.parse_args())]
    plain = PlainSection(plain_fields(TrialSegment("s1")))
    rendered = TrialSegment("s1")
    report_text(rendered)
    elements = {"new": TrialSegment("s1"), "rendered": rendered}
    print(f"CPython {sys.version.split()[0]}, best of {rounds} rounds, ns per read or call")
    for label, (work, target) in WORKS.items():
        reference = nanoseconds_each(work, plain, rounds, passes)
        for state, element in elements.items():
            own = nanoseconds_each(work, element, rounds, passes)
            print(f"{label + ', ' + state:>24}: element {own:6.1f}, plain object {reference:6.1f},"
                  f" ratio {own / reference:.2f} (target at most {target}x)")


if __name__ == "__main__":
    main()
