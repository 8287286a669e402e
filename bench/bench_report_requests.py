"""Job report requests on a generated large job, against their own floor.

Builds a job in-process through the context requests (scripts x testcases,
each testcase with sections of nested steps, each script with a common setup
holding a shared part) and times, in the same run:

- generate_xunit against junit-xml alone serialising the same suites and
  cases (made beforehand) and writing the text the same way (a synced
  temporary file renamed into place): what the library and the file cost
  without our walk of the tree;
- generate_script_report and generate_diagnostics_report against
  xmlrpc.client.dumps of the struct they return: what sending the report to
  the client costs anyway.

It prints each time, its reference and the ratio (best of a few runs).

Run: PYTHONPATH=src python bench/bench_report_requests.py [--quick]
"""
import argparse
import logging
import os
import tempfile
import time
import warnings
import xmlrpc.client

import junit_xml

from velmora.kelvo.tavdriver import TavDriver

SIZES = {"full": (50, 100, 3, 2), "quick": (3, 5, 2, 2)}  # scripts, testcases, sections, depth
RUNS = 3
CLIENT = {"clienthost": "bench", "pid": "1"}
TARGETS = {"generate_xunit": 1.5, "generate_script_report": 1.0,
           "generate_diagnostics_report": 1.0}


def send(driver, request, **values):
    return getattr(driver, request)(dict(CLIENT, **values))


def steps(driver, log, prefix, depth):
    for level in range(depth):
        send(driver, "start_trialstage", id=f"{prefix}.{level}", index=str(level),
             logfilepath=log, name=f"step {level}", continue_=False)
    for _ in range(depth):
        send(driver, "stop_trialstage", result={"mode": "auto", "value": "passed"})


def build_job(driver, directory, scripts, testcases, sections, depth):
    send(driver, "start_testsuite", name="bench", submitter="b", user="b", archivefile="a.zip")
    send(driver, "start_batchrun")
    results = ["passed", "failed", "skipped", "errored"]
    for s in range(scripts):
        log = os.path.join(directory, f"script{s}.log")
        open(log, "w").close()
        send(driver, "start_testscript", logfilepath=log, taskid=f"task{s}")
        send(driver, "start_commonsetup", logfilepath=log, extra={"module": f"pkg.mod{s}"})
        send(driver, "start_sharedpart", name="shared")
        steps(driver, log, "shared", depth)
        send(driver, "stop_sharedpart", result={"value": "passed"})
        send(driver, "stop_commonsetup", result={"value": "passed"})
        for t in range(testcases):
            send(driver, "start_testcase", tcid=f"s{s}-tc{t}", logfilepath=log,
                 description="generated", xref={"file": f"/bench/script{s}.tst", "line": t},
                 extra={"module": f"pkg.mod{s}"})
            for n in range(sections):
                send(driver, "start_trialsegment", sectionid=f"section{n}", logfilepath=log)
                steps(driver, log, f"s{n}", depth)
                send(driver, "stop_trialsegment", result={"value": "passed"})
            send(driver, "stop_testcase", result={"value": results[t % len(results)]})
        send(driver, "stop_testscript")


def best_of(function):
    best = float("inf")
    for _ in range(RUNS):
        began = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - began)
    return best


def junit_alone(driver, directory):
    """The timed part of the xunit reference: serialising prebuilt suites."""
    suites = []
    for s, script in enumerate(driver._kelvo.testsuite.batchrun.testscripts):
        cases = []
        for element in script.commonSetup + script.testcases:
            case = junit_xml.TestCase(element.name, classname=None, elapsed_sec=0.5,
                                      stdout="out", stderr="err")
            if element.result.value == "failed":
                case.add_failure_info(message="Test failed", output="see the log")
            cases.append(case)
        suites.append(junit_xml.TestSuite(f"{s}_suite", cases))

    def serialise():
        text = junit_xml.TestSuite.to_xml_string(suites, encoding="UTF-8")
        temporary = os.path.join(directory, ".reference.xml.tmp")
        with open(temporary, "w", encoding="utf-8") as file:
            file.write(text)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, os.path.join(directory, "reference.xml"))

    return serialise


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a small smoke run")
    size = SIZES["quick" if parser.parse_args().quick else "full"]
    warnings.simplefilter("ignore", DeprecationWarning)
    with tempfile.TemporaryDirectory() as directory:
        driver = TavDriver(os.path.join(directory, "logs"), "kelvo.log")
        logging.getLogger("velmora.kelvo").setLevel(logging.INFO)  # no per-request debug lines
        driver.register_client("bench", "1", "none", "0")
        began = time.perf_counter()
        build_job(driver, directory, *size)
        print(f"job of {size[0]} scripts x {size[1]} testcases x {size[2]} sections, steps "
              f"{size[3]} deep: built through the requests in {time.perf_counter() - began:.1f} s")

        xunit = best_of(lambda: driver.generate_xunit({}))
        report(" generate_xunit", xunit, "junit-xml alone", best_of(junit_alone(driver, directory)),
               TARGETS["generate_xunit"])
        for request, context in (("generate_script_report", None),
                                 ("generate_diagnostics_report", "stop_batchrun")):
            if context:
                send(driver, context)
            result = getattr(driver, request)(dict(CLIENT))
            ours = best_of(lambda: getattr(driver, request)(dict(CLIENT)))
            marshal = best_of(lambda: xmlrpc.client.dumps((result,), methodresponse=True,
                                                          allow_none=True))
            report(" " + request, ours, "marshalling its answer", marshal, TARGETS[request])
        logging.getLogger("velmora.kelvo").handlers.clear()


def report(name, ours, reference_name, reference, target):
    print(f"{name}: {ours * 1000:8.1f} ms; {reference_name}: {reference * 1000:8.1f} ms; "
          f"ratio {ours / reference:.2f} (target <= {target})")


if __name__ == "__main__":
    main()
