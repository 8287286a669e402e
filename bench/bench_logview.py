"""Log view page: generate_html against rendering its template alone.

Builds generated jobs (scripts x testcases x sections, every section with a
slice of one shared log file, some testcases failed) from the real element
classes: one of three sections of twenty lines per testcase, and one shaped
like a pytest run of trivial tests (a section of one line per testcase).
For each it times in the same run:

- the whole page: `generate_html` (page data, log slices, template render);
- the request `generate_html_logs` of a driver holding that job, which also
  writes the page to its file;
- the template rendered from page data gathered beforehand, the part of the
  work that belongs to the page's template;
- the reference: the least that Jinja2 takes to write the same page's texts,
  a template that writes each row's name and each section's log text,
  escaped, and nothing else.

It prints the times, the page size, the share of the whole that the page
data (gathering records and reading slices) takes, the whole against the
reference, and the request's peak of memory allocated through Python
(tracemalloc, in a run of its own).

Run: PYTHONPATH=src python bench/bench_logview.py [--quick] [--testcases N]
(N testcases per script of the first job, 25 unless given: 100 makes a job
of 20,000)
"""
import gc
import logging
import tempfile
import time
import tracemalloc
import types
from pathlib import Path

import jinja2

from benchargs import command_line, run_size
from velmora.kelvo.logview import pagewright
from velmora.kelvo.tavdriver import TavDriver
from velmora.kelvo.testscript import TestScript
from velmora.kelvo.testsuite import TestSuite

# name: (scripts, testcases per script, sections per testcase, lines per
# section), full and quick
JOBS = {
    "full": {"three sections": (200, 25, 3, 20), "one-line section": (50, 100, 1, 1)},
    "quick": {"three sections": (3, 4, 3, 5), "one-line section": (2, 5, 1, 1)},
}

# The reference: each row's name and each section's log text, escaped.
TEXTS_ALONE = ('{% for script in testscripts %}{% for test in script["testcases"] %}'
               '{{ test["display_name"] }}{% for section in test["sections"] %}'
               '{{ section["logs"]["data"] }}{% endfor %}{% endfor %}{% endfor %}')
SECTIONS = ("setup", "section1", "cleanup")


def build_job(log, scripts, testcases, sections, lines):
    suite = TestSuite()
    suite.initinfo.set_args(name="bench <job>", submitter="bench", user="bench")
    with open(log, "w", encoding="utf-8") as stream:
        for s in range(scripts):
            script = TestScript(str(log))
            suite.batchrun.add_testscript(script, f"task{s}")
            script.initinfo.set_args(script={"name": f"script{s}.py"})
            for t in range(testcases):
                result = "failed" if t % 10 == 3 else "passed"
                case = script.add_testcase(tcid=f"s{s}-tc{t}", name=f"case {t}", swversion="1.0")
                for kind in SECTIONS[:sections]:
                    section = case.add_trialsegment(sectionid=kind)
                    begin = stream.tell()
                    stream.write("".join(f"{kind} of case {t}: line {n} <ok> & more\n"
                                         for n in range(lines)))
                    section.get_logfile().set_args(filepath=str(log), begin=begin,
                                                   size=stream.tell() - begin)
                    section.set_args(result={"value": result})
                    section.stop()
                case.set_args(result={"value": result})
                case.stop()
            script.stop()
    suite.batchrun.stop()
    return suite


def page_data(suite):
    """The page data that generate_html hands to its template, and the
    filters it gives the template's environment."""
    kept = {"filters": {}}

    class Template:
        def render(self, page_info):
            kept["page_info"] = page_info
            return ""

    engine = pagewright.jinja2
    pagewright.jinja2 = types.SimpleNamespace(
        PackageLoader=lambda *names: None,
        Environment=lambda **settings: types.SimpleNamespace(
            filters=kept["filters"], get_template=lambda name: Template()))
    try:
        pagewright.generate_html(suite)
    finally:
        pagewright.jinja2 = engine
    return kept["page_info"], kept["filters"]


def template_only(data):
    page_info, filters = data
    environment = jinja2.Environment(
        loader=jinja2.PackageLoader("velmora.kelvo.logview", "templates"), autoescape=True)
    environment.filters.update(filters)
    return environment.get_template("log_view_template.html").render(page_info)


def texts_alone(data):
    return jinja2.Environment(autoescape=True).from_string(TEXTS_ALONE).render(data[0])


def html_logs_request(suite, folder):
    """The request of a client whose current context is the job's testsuite."""
    driver = TavDriver(folder, "kelvo.log")
    driver._kelvo.testsuite = suite
    driver.register_client("bench", "1", "none", "0")
    driver._push_context(suite, "bench", "1")
    request = {"clienthost": "bench", "pid": "1", "file": str(Path(folder) / "page.html")}
    return lambda _: driver.generate_html_logs(request)


def best_time(run, argument, repeats):
    best = None
    for _ in range(repeats):
        gc.collect()
        started = time.perf_counter()
        run(argument)
        elapsed = time.perf_counter() - started
        best = elapsed if best is None else min(best, elapsed)
    return best


def peak_memory(run, argument):
    """The peak of memory allocated through Python while `run` runs."""
    gc.collect()
    tracemalloc.start()
    try:
        run(argument)
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def measure(label, size, repeats):
    with tempfile.TemporaryDirectory() as folder:
        suite = build_job(Path(folder) / "job.log", *size)
        print(f"{label}: %d scripts x %d testcases x %d sections of %d log lines" % size)
        page = pagewright.generate_html(suite)
        whole = best_time(pagewright.generate_html, suite, repeats)
        request_run = html_logs_request(suite, folder)
        request = best_time(request_run, None, repeats)
        peak = peak_memory(request_run, None)
        data = page_data(suite)
        template = best_time(template_only, data, repeats)
        reference = best_time(texts_alone, data, repeats)
        logging.getLogger("velmora.kelvo").handlers.clear()
    print("  page: %.1f MB" % (len(page.encode()) / 1e6))
    print("  generate_html   %8.3f s" % whole)
    print("  generate_html_logs request %8.3f s (page written to its file), peak +%.0f MB"
          % (request, peak / 2**20))
    print("  template alone  %8.3f s" % template)
    print("  texts alone     %8.3f s   (reference)" % reference)
    print("  page data, log slices and template loading take %.0f%%; whole / reference = %.2f"
          % (100 * max(whole - template, 0) / whole, whole / reference))


def main():
    parser = command_line(__doc__)
    parser.add_argument("--testcases", type=int, help="testcases per script of the first job")
    args = parser.parse_args()
    jobs = dict(JOBS[run_size(args)])
    if args.testcases:
        label, size = next(iter(jobs.items()))
        jobs[label] = (size[0], args.testcases) + size[2:]
    repeats = 1 if args.quick else 3
    for label, size in jobs.items():
        measure(label, size, repeats)


if __name__ == "__main__":
    main()
