"""Report writing: the native writer against the reference pipeline.

Builds a generated job (scripts x testcases x sections, each section with
nested steps) from the real element classes, then writes the details report
of its root twice in the same run: with the native writer, straight from the
report elements (`report_text`), and with the reference pipeline (ElementTree
built by `generate_dom`, `ET.tostring`, `minidom.parseString`,
`toprettyxml(indent="  ")`). It checks that both texts are
equal and prints both times, both peak memories and the ratios.

Peak memory is the growth of the peak resident set size while one pipeline
runs, measured in a forked child so that each pipeline starts from the same
built tree. Times are measured in this process.

The generated data holds no double quote in texts and no line break or tab in
attributes: those are the characters whose escaping by minidom changed in
Python 3.13, so the texts are equal on older interpreters too.

Run: PYTHONPATH=src python bench/bench_report_writer.py [--quick]
"""
import gc
import os
import resource
import sys
import time
import xml.dom.minidom
import xml.etree.ElementTree as ET

from benchargs import command_line, run_size
from velmora.kelvo import LoggingMode
from velmora.kelvo.testscript import TestScript
from velmora.kelvo.testsuite import TestSuite
from velmora.kelvo.toplevel.kelvo_root import Kelvo
from velmora.kelvo.toplevel.kelvonode import report_text

SIZES = {"full": (200, 50, 3, 2), "quick": (4, 5, 3, 2)}
TARGET_SPEEDUP = 30


def add_steps(container, depth, prefix):
    """A step with a nested step inside, `depth` levels deep."""
    for level in range(depth):
        container = container.add_trialstage(id=f"{prefix}.{level}", name=f"step {level} & co")
        container.set_args(result={"value": "passed"})


def build_job(scripts, testcases, sections, step_depth):
    root = Kelvo()
    suite = root.testsuite = TestSuite()
    suite.start()
    suite.initinfo.set_args(name="bench <job>", submitter="bench", user="bench", host="h1")
    suite.batchrun.start()
    for s in range(scripts):
        script = TestScript(f"/logs/script{s}.log", LoggingMode.SingleFile)
        suite.batchrun.add_testscript(script, f"task{s}")
        setup = script.add_trialsegment(sectionid="commonSetup", description="prepare")
        setup.add_sharedpart(name="shared")
        for t in range(testcases):
            case = script.add_testcase(tcid=f"s{s}-tc{t}", name=f"case {t}", swversion="1.0",
                                       comment="generated")
            for c in range(sections):
                section = case.add_trialsegment(sectionid=f"section{c}",
                                                xref={"file": "/t/bench.tst", "line": c + 1})
                section.set_args(checkpoint={"name": "cp", "result": "Pass"},
                                 result={"value": "passed"})
                add_steps(section, step_depth, f"{t}.{c}")
                section.stop()
            case.set_args(result={"value": "passed"})
            case.stop()
        script.stop()
    suite.batchrun.stop()
    suite.stop()
    return root


def native_text(root):
    return report_text(root)


def reference_text(root):
    text = ET.tostring(root.generate_dom())
    return xml.dom.minidom.parseString(text).toprettyxml(indent="  ")


def timed(write, root, repeats):
    """The text that `write` gives and its best time over `repeats` runs."""
    best, text = None, None
    for _ in range(repeats):
        del text
        gc.collect()
        started = time.perf_counter()
        text = write(root)
        elapsed = time.perf_counter() - started
        best = elapsed if best is None else min(best, elapsed)
    return text, best


def _max_rss_bytes():
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak if sys.platform == "darwin" else peak * 1024


def peak_growth(write, root):
    """Bytes by which the peak resident set grows while `write` runs, measured
    in a forked child (whose peak starts at its resident set at the fork)."""
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reader)
        gc.collect()
        before = _max_rss_bytes()
        write(root)
        os.write(writer, str(_max_rss_bytes() - before).encode())
        os._exit(0)
    os.close(writer)
    with os.fdopen(reader) as result:
        growth = int(result.read())
    os.waitpid(pid, 0)
    return growth


def main():
    args = command_line(__doc__).parse_args()
    size = SIZES[run_size(args)]
    repeats = 1 if args.quick else 5  # of the native writer; the reference runs once

    started = time.perf_counter()
    root = build_job(*size)
    print("job: %d scripts x %d testcases x %d sections, steps %d deep; built in %.2f s"
          % (*size, time.perf_counter() - started))

    # Peaks first, while no pipeline has run here and left freed memory resident.
    pipelines = {"native": native_text, "reference": reference_text}
    peaks = {name: peak_growth(write, root) for name, write in pipelines.items()}
    native, native_time = timed(native_text, root, repeats)
    reference, reference_time = timed(reference_text, root, 1)
    if native != reference:
        sys.exit("FAIL: the native text differs from the reference text")
    print("report: %d lines, %.1f MB, equal to the reference"
          % (native.count("\n"), len(native.encode()) / 1e6))
    times = {"native": native_time, "reference": reference_time}
    for name in pipelines:
        print("%-10s %8.3f s   peak +%8.1f MB" % (name, times[name], peaks[name] / 1e6))
    speedup = times["reference"] / times["native"]
    memory_share = peaks["native"] / max(peaks["reference"], 1)
    print("native is %.1fx faster, with %.1f%% of the reference's peak memory growth"
          % (speedup, 100 * memory_share))
    if not args.quick and speedup < TARGET_SPEEDUP:
        print("below the target of %dx" % TARGET_SPEEDUP)


if __name__ == "__main__":
    main()
