"""Log view page: the first screen of a big job against that of a small one.

Writes the log view pages of two generated jobs (3 sections of 20 log lines
per testcase, every tenth testcase failed; bench_logview.py builds them), a
small one of 200 testcases and a big one of 20,000, and opens each in headless
Chromium (Playwright, driving the system's chromium), the small one first,
then the big one, best of a few runs. It prints side by side:

- first screen: from the start of the navigation until the page's script has
  run, testcase rows fill the window, and the next frame is drawn;
- whole page parsed: the page's load event;

and their ratio, big / small. On the big page it then times what a reader
does, each until the next frame is drawn: "Only failed", typing in the
filter (which waits 120 ms for more typing), following the last link that
the failed box shows at first (its 100th) until the row's log is shown,
"Expand all" and "Collapse all".

Run: PYTHONPATH=src python bench/bench_first_screen.py [--quick]
(needs `pip install playwright` and chromium at /usr/bin/chromium, or the
path in $CHROMIUM)
"""
import os
import shutil
import tempfile
from pathlib import Path

from playwright.sync_api import sync_playwright

from bench_logview import build_job
from benchargs import command_line, run_size
from velmora.kelvo.logview import pagewright

#: (scripts, testcases per script) of the small and the big job.
JOBS = {"full": ((8, 25), (200, 100)), "quick": ((2, 10), (4, 50))}
SECTIONS, LINES = 3, 20

# Resolves with the page's clock once the script has run and the rows fill
# the window, after the next frame.
FIRST_SCREEN = """() => new Promise(resolve => {
  function filled() {
    const rows = document.querySelectorAll("div.item");
    return document.documentElement.classList.contains("js") && rows.length > 0 &&
      (rows[rows.length - 1].getBoundingClientRect().top > innerHeight ||
       document.readyState !== "loading");
  }
  (function check() {
    if (!filled()) return requestAnimationFrame(check);
    requestAnimationFrame(() => setTimeout(() => resolve(performance.now())));
  })();
})"""

# Runs `act` in the page and resolves with the milliseconds until `done()`
# holds and the next frame is drawn.
TIMED = """async ([act, done]) => {
  const started = performance.now();
  new Function(act)();
  const finished = new Function("return " + done);
  await new Promise(resolve => (function check() {
    if (!finished()) return requestAnimationFrame(check);
    requestAnimationFrame(() => setTimeout(resolve));
  })());
  return performance.now() - started;
}"""

# What a reader does on the big page: (label, action, when it is done).
ACTIONS = [
    ("Only failed", 'document.getElementById("only-failed").click()',
     'document.getElementById("shown").textContent.startsWith("2000 of")'),
    ("clear Only failed", 'document.getElementById("only-failed").click()',
     'document.getElementById("shown").textContent.startsWith("20000 of")'),
    ("filter \"case 17\"", 'const find = document.getElementById("find"); find.value = "case 17";'
     ' find.dispatchEvent(new Event("input", {bubbles: true}))',
     'document.getElementById("shown").textContent.startsWith("200 of")'),
    ("clear the filter", 'const find = document.getElementById("find"); find.value = "";'
     ' find.dispatchEvent(new Event("input", {bubbles: true}))',
     'document.getElementById("shown").textContent.startsWith("20000 of")'),
    ("100th failed-box link", 'Array.from(document.querySelectorAll(".failures a")).pop().click()',
     'document.querySelector(location.hash + " pre.log") !== null'),
    ("Expand all", 'document.getElementById("expand-all").click()',
     'document.querySelectorAll("div.item > details:not([open])").length === 0'),
    ("Collapse all", 'document.getElementById("collapse-all").click()',
     'document.querySelectorAll("div.item > details[open]").length === 0'),
]


def write_page(folder, scripts, testcases):
    suite = build_job(folder / f"job{scripts}.log", scripts, testcases, SECTIONS, LINES)
    page = folder / f"page{scripts * testcases}.html"
    page.write_text(pagewright.generate_html(suite), encoding="utf-8")
    return page


def open_page(browser, page_file):
    """Milliseconds to the first screen and to the load event, and the tab."""
    tab = browser.new_page(viewport={"width": 1280, "height": 900})
    tab.goto(page_file.as_uri(), wait_until="commit")
    first = tab.evaluate(FIRST_SCREEN)
    tab.wait_for_load_state("load")
    loaded = tab.evaluate('performance.getEntriesByType("navigation")[0].loadEventStart')
    return first, loaded, tab


def best_opening(browser, page_file, repeats):
    best = None
    for _ in range(repeats):
        first, loaded, tab = open_page(browser, page_file)
        tab.close()
        if best is None or first < best[0]:
            best = (first, loaded)
    return best


def main():
    args = command_line(__doc__).parse_args()
    jobs = JOBS[run_size(args)]
    repeats = 1 if args.quick else 3
    chromium = os.environ.get("CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"
    with tempfile.TemporaryDirectory() as name, sync_playwright() as playwright:
        folder = Path(name)
        pages = [write_page(folder, *job) for job in jobs]
        browser = playwright.chromium.launch(executable_path=chromium, args=["--no-sandbox"])
        small, big = (best_opening(browser, page, repeats) for page in pages)
        print("%-34s %14s %14s %8s" % ("", "small", "big", "big/small"))
        print("%-34s %14s %14s" % ("testcases", *(
            "%d (%.1f MB)" % (s * t, page.stat().st_size / 1e6) for (s, t), page in zip(jobs, pages))))
        for label, index in (("first screen", 0), ("whole page parsed (load event)", 1)):
            print("%-34s %11.0f ms %11.0f ms %7.1fx" % (label, small[index], big[index],
                                                         big[index] / small[index]))
        if not args.quick:
            _, _, tab = open_page(browser, pages[1])
            print("on the big page, until the next frame:")
            for label, act, done in ACTIONS:
                print("  %-32s %8.0f ms" % (label, tab.evaluate(TIMED, [act, done])))
        browser.close()


if __name__ == "__main__":
    main()
