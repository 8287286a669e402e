"""Runs the job-runner simulator against stand-ins for the driver's requests.

Every request but `register_client` is answered by a stand-in that logs its
call the way the real requests do and returns nothing, so that the
simulator's own course (the requests it sends, the client chain, its exit
status, the server it leaves) can be checked whatever requests the driver
carries out so far. The chain's processes talk to the same server and so
meet the same stand-ins.

    python standin.py [--refuse REQUEST] [--short-start]

`--refuse` makes REQUEST fail with a server fault; `--short-start` makes
`start_server` return only two of its three values.
"""
import argparse
import runpy

from velmora.kelvo.tavdriver import TavDriver
from velmora.kelvo.toplevel.decorators import log_it


def stand_in(name, refused):
    def request(self, *values):
        if name == refused:
            raise RuntimeError(f"the stand-in refuses {name}")

    request.__name__ = name
    return log_it(request)


def install(refused, short_start):
    for name in TavDriver._requests - {"register_client"}:
        setattr(TavDriver, name, stand_in(name, refused))
    if short_start:
        start_server = TavDriver.start_server
        TavDriver.start_server = lambda self: start_server(self)[:2]


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--refuse")
    parser.add_argument("--short-start", action="store_true")
    options = parser.parse_args()
    install(options.refuse, options.short_start)
    runpy.run_module("velmora.kelvo.dravel_mock", run_name="__main__")
