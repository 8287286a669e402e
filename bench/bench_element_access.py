"""Attribute reads and method calls on report elements against a plain Python
object with the same fields and the same methods written in Python.

A section (TrialSegment) is read as Python callers read it: its ordinary fields
(name, times, sub-elements), its fields that may start shared (steps, extra,
cross reference; each already read once, so this is the price of every later
read), and calls of its methods without arguments. The plain object is a
class whose constructor sets the same fields in the same order. Each figure is
the best of several rounds, in nanoseconds per read or call.

Targets: field reads within 1.5x of the plain object, method calls within 2x
(native methods cost a little more to call than Python ones).

Run: PYTHONPATH=src python bench/bench_element_access.py [--quick]
"""
import argparse
import sys
import time

from velmora.kelvo.testscript.trialsegment import TrialSegment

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


ORDINARY = ("name", "starttime", "runinfo", "result", "logfile")
SHARED = ("trialstages", "extra", "xref", "checkpoints", "sharedparts")
CALLS = ("get_tag()", "isstarted()", "isstopped()", "get_parent()", "get_logfile()")
WORKS = {
    "ordinary field reads": (loop_over(ORDINARY), 1.5),
    "shared field reads": (loop_over(SHARED), None),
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
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="few rounds (smoke run)")
    rounds, passes = ROUNDS["quick" if parser.parse_args().quick else "full"]
    element = TrialSegment("s1")
    for name in SHARED:
        getattr(element, name)
    plain = PlainSection(plain_fields(TrialSegment("s1")))
    print(f"CPython {sys.version.split()[0]}, best of {rounds} rounds, ns per read or call")
    for label, (work, target) in WORKS.items():
        own = nanoseconds_each(work, element, rounds, passes)
        reference = nanoseconds_each(work, plain, rounds, passes)
        verdict = f" (target at most {target}x)" if target else " (the fields' own cost)"
        print(f"{label:>22}: element {own:6.1f}, plain object {reference:6.1f}, "
              f"ratio {own / reference:.2f}{verdict}")


if __name__ == "__main__":
    main()
