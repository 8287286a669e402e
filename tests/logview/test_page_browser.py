"""The log view page of a job of some thousand testcases, used in headless
Chromium through Playwright: the filter, "Only failed", opening a testcase,
the links of the failed box and "Expand all" each show the right rows, and
the log slices that they show are exact."""
import re
import shutil

import pytest

from velmora.kelvo import testscript, testsuite
from velmora.kelvo.logview import pagewright

sync_api = pytest.importorskip("playwright.sync_api")
pytestmark = pytest.mark.skipif(shutil.which("chromium") is None,
                                reason="chromium is not installed (Debian: apt-get install chromium)")

SCRIPTS, TESTCASES = 30, 100
SECTIONS = ("setup", "section1", "cleanup")
#: A testcase whose name and log try to break out of where the page keeps them.
HOSTILE = {"script": 4, "case": 7,
           "name": 'evil </template></script><!-- <b>bold</b>',
           "log": ('</pre></template></script><!--\u2028<img src=x onerror="window.pwned=1">'
                   ' & "quotes"\r\nnext line\u2029 & more\n')}


def case_name(script, case):
    if (script, case) == (HOSTILE["script"], HOSTILE["case"]):
        return HOSTILE["name"]
    return f"case {case}"


def section_log(script, case, kind):
    if (script, case, kind) == (HOSTILE["script"], HOSTILE["case"], "section1"):
        return HOSTILE["log"]
    return "".join(f"{kind} of s{script}-tc{case}: line {n} <ok> & more\n" for n in range(3))


def build_job(log):
    """The job, and what its page must show: per row (by its anchor) the
    display name, whether it failed, and its sections' names and log texts."""
    suite = testsuite.TestSuite()
    suite.initinfo.set_args(name="browser job")
    rows = {}
    with open(log, "wb") as stream:

        def logged(element, text, result):
            begin = stream.tell()
            stream.write(text.encode())
            element.get_logfile().set_args(filepath=str(log), begin=begin,
                                           size=stream.tell() - begin)
            element.set_args(result={"value": result})
            return element.name, text.replace("\r\n", "\n")

        for s in range(1, SCRIPTS + 1):
            script = testscript.TestScript(str(log))
            suite.batchrun.add_testscript(script, f"task{s}")
            script.initinfo.set_args(script={"name": f"script{s}.py"})
            first = 1
            if s == 1:
                setup = script.add_trialsegment(sectionid="commonSetup")
                setup.set_args(result={"value": "passed"})
                parts = [logged(setup.add_sharedpart(name=name), f"{name} done\n", "passed")
                         for name in ("connect", "load")]
                rows["t1-1"] = ("commonSetup", False, parts)
                first = 2
            for t in range(TESTCASES):
                failed = t % 10 == 4
                result = "failed" if failed else "passed"
                case = script.add_testcase(tcid=f"s{s}-tc{t}", name=case_name(s, t))
                sections = [logged(case.add_trialsegment(sectionid=kind), section_log(s, t, kind),
                                   result if kind == "section1" else "passed")
                            for kind in SECTIONS]
                case.set_args(result={"value": result})
                rows[f"t{s}-{first + t}"] = (f"s{s}-tc{t}: {case_name(s, t)}", failed, sections)
    return suite, rows


@pytest.fixture(scope="module")
def job_page(tmp_path_factory):
    folder = tmp_path_factory.mktemp("browser")
    suite, rows = build_job(folder / "job.log")
    page = folder / "page.html"
    page.write_text(pagewright.generate_html(suite), encoding="utf-8")
    return page, rows


@pytest.fixture(scope="module")
def browser():
    with sync_api.sync_playwright() as playwright:
        chromium = playwright.chromium.launch(executable_path=shutil.which("chromium"),
                                              args=["--no-sandbox"])
        yield chromium
        chromium.close()


@pytest.fixture
def tab(browser, job_page):
    """The page, loaded in a fresh tab; no script error may occur in it."""
    errors = []
    tab = browser.new_page(viewport={"width": 1280, "height": 900})
    tab.on("pageerror", lambda error: errors.append(str(error)))
    tab.on("console", lambda message: errors.append(message.text))
    tab.goto(job_page[0].as_uri())
    yield tab
    assert tab.evaluate("window.pwned") is None
    tab.close()
    assert errors == []


def anchor_order(anchor):
    return tuple(int(number) for number in re.findall(r"\d+", anchor))


def next_frames(tab):
    tab.evaluate("new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done)))")


def shown_rows(tab):
    """The anchors and names of every row that the page shows, in page
    order, read by scrolling through the whole list (it draws only the rows
    near the view)."""
    seen = {}
    tab.evaluate("window.scrollTo(0, 0)")
    while True:
        next_frames(tab)
        seen.update(tab.evaluate("""Object.fromEntries(Array.from(
            document.querySelectorAll("div.item > details"),
            details => [details.id, details.querySelector(".item-name").textContent]))"""))
        if tab.evaluate("innerHeight + scrollY >= document.documentElement.scrollHeight - 2"):
            break
        tab.evaluate("window.scrollBy(0, 1.5 * innerHeight)")
    return [(anchor, seen[anchor]) for anchor in sorted(seen, key=anchor_order)]


def shown_text(tab):
    return tab.text_content("#shown")


def counts_text(rows, shown):
    """The toolbar's count of the rows `shown` among `rows`."""
    testcases = sum(name != "commonSetup" for name, _, _ in rows.values())
    shown_testcases = sum(rows[anchor][0] != "commonSetup" for anchor in shown)
    return (f"{shown_testcases} of {testcases} testcases and "
            f"{len(shown) - shown_testcases} of 1 common section shown")


def filter_rows(tab, rows, query, only_failed=False):
    """Sets the filters and waits until the page applied them; returns the
    anchors and names of the rows that must show."""
    expected = [(anchor, name) for anchor, (name, failed, _) in rows.items()
                if (failed or not only_failed) and query.lower() in name.lower()]
    tab.set_checked("#only-failed", only_failed)
    tab.fill("#find", query)
    tab.wait_for_function("text => document.getElementById('shown').textContent === text",
                          arg=counts_text(rows, [anchor for anchor, _ in expected]))
    return expected


def log_texts(tab, anchor):
    """The names and log texts of a row's sections, opening each section."""
    tab.locator(f"#{anchor} > .body").wait_for()
    sections = tab.locator(f"#{anchor} details.section")
    found = []
    for index in range(sections.count()):
        section = sections.nth(index)
        if section.get_attribute("open") is None:
            section.locator("summary").click()
        found.append((section.locator("summary .name").text_content(),
                      section.locator("pre.log").text_content()))
    return found


def test_the_first_screen_draws_only_rows_near_it(tab, job_page):
    _, rows = job_page
    assert shown_text(tab) == counts_text(rows, rows)
    assert tab.text_content("#listed-testcases") == str(len(rows) - 1)
    assert tab.text_content("#listed-sections") == str(3 * (len(rows) - 1) + 2)
    assert 0 < tab.locator("div.item").count() < 300


@pytest.mark.parametrize("only_failed, query", [
    (False, "case 17"),
    (False, "S7-TC4"),
    (True, ""),
    (True, "s3-"),
    (False, "<b>bold"),
    (False, "no such testcase"),
], ids=["name", "id in capitals", "only failed", "only failed and id", "markup", "nothing"])
def test_filters_show_exactly_the_matching_rows(tab, job_page, only_failed, query):
    expected = filter_rows(tab, job_page[1], query, only_failed)
    assert shown_rows(tab) == sorted(expected, key=lambda row: anchor_order(row[0]))
    headings = tab.evaluate("Array.from(document.querySelectorAll('h2.script'), h => h.id)")
    assert set(headings) <= {anchor.split("-")[0].replace("t", "s") for anchor, _ in expected}


@pytest.mark.parametrize("anchor", ["t1-1", "t20-57", f"t{HOSTILE['script']}-{HOSTILE['case'] + 1}"],
                         ids=["common setup", "passed testcase", "markup in name and log"])
def test_an_opened_row_shows_its_sections_and_exact_logs(tab, job_page, anchor):
    name, _, sections = job_page[1][anchor]
    filter_rows(tab, job_page[1], name.split(":")[0])
    row = tab.locator(f"#{anchor}")
    row.locator("summary").first.click()
    assert row.get_attribute("open") is not None
    assert row.locator(".item-name").text_content() == name
    assert log_texts(tab, anchor) == sections


def scroll_failed_box(tab, until):
    """Scrolls the failed box's list to its end until `until()` holds (its
    links come out as it is scrolled)."""
    for _ in range(50):
        if until():
            return
        tab.evaluate("const list = document.getElementById('failed-list');"
                     " list.scrollTop = list.scrollHeight")
        next_frames(tab)
    assert until()


def test_the_failed_box_links_every_failed_row(tab, job_page):
    failed = [anchor for anchor, (_, bad, _) in job_page[1].items() if bad]
    assert tab.locator(".failures summary").text_content() == f"{len(failed)} failed testcases"
    scroll_failed_box(tab, lambda: tab.locator("#more-failed").count() == 0)
    links = tab.locator(".failures a").evaluate_all("all => all.map(a => a.hash.slice(1))")
    assert links == failed


@pytest.mark.parametrize("hide_it", [False, True], ids=["no filter", "filters hide it"])
def test_a_failed_box_link_shows_its_row_open_with_its_log(tab, job_page, hide_it):
    anchor = "t20-45"
    name, failed, sections = job_page[1][anchor]
    assert failed
    if hide_it:
        filter_rows(tab, job_page[1], "case 1", only_failed=True)
    link = tab.locator(f'.failures a[href="#{anchor}"]')
    scroll_failed_box(tab, lambda: link.count() == 1)
    link.click()
    row = tab.locator(f"#{anchor}")
    row.locator("details.section[open] pre.log").wait_for()
    assert row.get_attribute("open") is not None
    assert row.locator(".item-name").text_content() == name
    # Scrolled to the top of the view, below the toolbar that stays there.
    toolbar_bottom = tab.evaluate("document.querySelector('.toolbar').getBoundingClientRect().bottom")
    assert toolbar_bottom - 1 <= row.evaluate("e => e.getBoundingClientRect().top") < toolbar_bottom + 20
    assert log_texts(tab, anchor) == sections
    if hide_it:
        assert tab.input_value("#find") == "" and not tab.is_checked("#only-failed")


def test_expand_all_opens_every_row_and_collapse_all_closes_them(tab, job_page):
    rows = job_page[1]
    last = max(rows, key=anchor_order)
    tab.click("#expand-all")
    assert tab.locator("div.item > details:not([open])").count() == 0
    # A row far below, drawn only now, is open with every section open.
    tab.evaluate(f"location.hash = '#{last}'")
    row = tab.locator(f"#{last}")
    row.locator("pre.log").first.wait_for()
    assert row.locator("details.section[open] pre.log").count() == len(SECTIONS)
    assert log_texts(tab, last) == rows[last][2]
    tab.click("#collapse-all")
    next_frames(tab)
    assert tab.locator("div.item > details[open]").count() == 0
    filter_rows(tab, rows, "s15-tc50")
    tab.locator("#t15-51").wait_for()
    assert tab.locator("div.item > details").evaluate_all("all => all.map(d => [d.id, d.open])") \
        == [["t15-51", False]]
