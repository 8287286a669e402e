"""The rendered log view page: escaped text, the cut note, and the page as a
browser shows it (headless Chromium, when installed)."""
import datetime
import html.parser
import re
import shutil
import subprocess
import sys
import types

import pytest
from markupsafe import Markup, escape

from velmora.kelvo.logview import pagewright


def test_markup_in_names_and_logs_appears_escaped(sample_job, markup_names):
    suite, _ = sample_job
    page = pagewright.generate_html(suite)
    for text in markup_names.values():
        assert str(escape(text)) in page and text not in page, text


def test_a_cut_slice_says_so_on_the_page(job, script_of, sliced, log_file, monkeypatch):
    monkeypatch.setattr(pagewright, "slice_limit", 10)
    suite = job()
    path = log_file("0123456789 and 17 bytes more")
    sliced(script_of(suite).add_testcase(tcid="tc1").add_trialsegment(sectionid="setup"), path)
    page = pagewright.generate_html(suite)
    assert ">0123456789</pre>" in page
    assert re.search(r"Log cut here: 18 more bytes are not shown\. The whole text is in\s+"
                     + re.escape(str(path)) + " from byte 0", page)


class PageItems(html.parser.HTMLParser):
    """What a browser made of the page: the item names as text, the ids of the
    items that are open, and the text of the "shown" counter."""

    def __init__(self):
        super().__init__()
        self.names, self.open_items, self.shown = [], [], ""
        self._reading = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "span" and "item-name" in (attrs.get("class") or "").split():
            self.names.append("")
            self._reading = "names"
        elif tag == "span" and attrs.get("id") == "shown":
            self._reading = "shown"
        elif tag == "details" and (attrs.get("id") or "").startswith("t") and "open" in attrs:
            self.open_items.append(attrs["id"])

    def handle_endtag(self, tag):
        self._reading = None

    def handle_data(self, data):
        if self._reading == "names":
            self.names[-1] += data
        elif self._reading == "shown":
            self.shown += data


@pytest.mark.skipif(shutil.which("chromium") is None,
                    reason="chromium is not installed (Debian: apt-get install chromium)")
def test_page_loads_in_a_browser_and_shows_every_item(sample_job, tmp_path):
    suite, names = sample_job
    page = tmp_path / "logview.html"
    page.write_text(pagewright.generate_html(suite), encoding="utf-8")
    browser = ["chromium", "--headless", "--no-sandbox", "--disable-gpu",
               "--enable-logging=stderr", "--v=0", "--window-size=1280,1500"]
    shown = subprocess.run(browser + ["--dump-dom", page.as_uri()], capture_output=True,
                           text=True, timeout=120, check=True)
    assert not [line for line in shown.stderr.splitlines() if ":CONSOLE" in line]
    dom = PageItems()
    dom.feed(shown.stdout)
    every_name = [name for script in names for name in script]
    assert dom.names == every_name
    assert dom.open_items == ["t1-3", "t2-2"]  # the failed and the errored testcase
    commons = [name for name in every_name if name.startswith("common")]
    testcases = len(every_name) - len(commons)
    assert dom.shown == (f"{testcases} of {testcases} testcases and "
                         f"{len(commons)} of {len(commons)} common sections shown")
    screenshot = tmp_path / "logview.png"
    subprocess.run(browser + [f"--screenshot={screenshot}", page.as_uri()], capture_output=True,
                   timeout=120, check=True)
    assert screenshot.stat().st_size > 0


@pytest.mark.parametrize("value, tone, bad", [
    ("passed", "passed", False), ("PASSX", "passx", False), ("failed", "failed", True),
    ("Errored", "errored", True), ("aborted", "aborted", True), ("blocked", "blocked", True),
    ("skipped", "skipped", False), ("unknown", "unset", False), ("never_ran", "unset", False),
    ("odd", "unset", False), (None, "unset", False),
], ids=lambda case: str(case))
def test_each_result_value_has_its_tone(job, script_of, value, tone, bad):
    suite = job()
    case = script_of(suite).add_testcase(tcid="tc1")
    case.result.set_args(value=value)
    page = pagewright.generate_html(suite)
    kind = "bad" if bad else "good"
    assert re.search(rf'<div class="item tone-{tone} {kind}"', page)
    assert re.search(rf'<details id="t1-1"{" open" if bad else ""}>\s*<summary>\s*'
                     rf'<span class="badge {tone}">', page)
    assert f"--{tone}: #" in page  # the tone's colour
    if tone != "unset":
        assert f".badge.{tone} {{ background: var(--{tone}); }}" in page


@pytest.mark.parametrize("rule", [
    "--skipped: #", ".badge.skipped { background: var(--skipped); }",
    "div.item.tone-skipped { border-left-color: var(--skipped); }",
], ids=["colour", "badge", "item-border"])
def test_the_page_refuses_to_load_with_a_template_that_misses_a_tone_rule(rule):
    code = ("import importlib.resources as resources, pathlib\n"
            "found = resources.files\n"
            "class Template:\n"
            "    def __init__(self, path): self.path = path\n"
            "    def joinpath(self, *parts): return Template(self.path.joinpath(*parts))\n"
            "    def read_text(self, **named):\n"
            f"        return self.path.read_text(**named).replace({rule!r}, '')\n"
            "resources.files = lambda package: Template(found(package))\n"
            "import velmora.kelvo.logview.pagewright\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode != 0
    assert f"the log view template has no rule {rule}" in done.stderr


class Shouting(str):
    """A result text whose own methods the filters must use, as Jinja's do."""
    def lower(self):
        return "failed"


@pytest.mark.parametrize("value", [
    pytest.param(None, id="none"), pytest.param("", id="empty"),
    pytest.param("Failed", id="capitalised"), pytest.param("passx", id="lower"),
    pytest.param("<b>&'\"", id="markup-characters"),
    pytest.param(Markup("<i>Passed</i>"), id="markup"),
    pytest.param(Shouting("Odd"), id="own-lower"), pytest.param(0, id="zero"),
    pytest.param(7, id="number"), pytest.param(datetime.timedelta(seconds=3.5), id="run-time"),
    pytest.param(datetime.timedelta(0), id="no-time"), pytest.param("1.2.3", id="dotted"),
])
def test_row_filters_give_what_their_template_expressions_give(page_environment, value):
    assert_renders_alike(
        page_environment, "{{ v | tone }}|{{ v | result_text }}|{{ v | duration }}",
        '{{ (v or "") | string | lower | result_tone }}|'
        '{{ (v | string | upper) if v else "NO RESULT" }}|'
        '{{ "not stopped" if v is none else (v | string).split(".")[0] }}', v=value)


def assert_renders_alike(environment, filtered, expressions, **values):
    """The template `filtered` renders as the template `expressions` does."""
    assert (environment.from_string(filtered).render(**values)
            == environment.from_string(expressions).render(**values))


# The markup that the filter `section_html` gives, as template expressions.
SECTION_MARKUP = (
    '{%- set tone = s["result"] | tone %}{%- set bad = tone | failure_tone %}'
    '{%- set text = s["logs"]["data"] %}'
    '{%- set lines = s["logs"]["height"] // 14 - 2 + (1 if text[-1:] not in ("", "\\n") else 0) -%}'
    '<details class="section {{ "bad" if bad else "good" }}"{% if bad %} open{% endif %}>'
    '<summary title="{{ s["data"].get_logfilepath() | attribute }}">'
    '<span class="badge {{ tone }}">{{ s["result"] | result_text }}</span>'
    ' <span class="name">{{ s["data"].name }}</span>'
    ' <span class="kind">{{ lines }} line{{ "" if lines == 1 else "s" }}</span></summary>'
    '{%- if text -%}<template><pre class="log" style="height: '
    '{{ s["logs"]["height"] if s["logs"]["height"] < 480 else 480 }}px">{{ text }}</pre></template>'
    '{%- else -%}<p class="empty">No log output.</p>{%- endif %}'
    '{%- if s["logs"]["omitted"] -%}<p class="cut">Log cut here: {{ s["logs"]["omitted"] }}'
    ' more bytes are not shown. The whole text is in\n              '
    '{{ s["data"].get_logfilepath() }} from byte {{ s["data"].get_logfile().attrs.begin }}.</p>'
    '{%- endif -%}</details>')


def section_record(name, result, text, path="/logs/a.log", omitted=0, begin=0):
    logfile = types.SimpleNamespace(attrs={"begin": begin, "size": -1})
    data = types.SimpleNamespace(name=name, get_logfilepath=lambda: path,
                                 get_logfile=lambda: logfile)
    logs = {"data": text, "height": (text.count("\n") + 2) * 14}
    if omitted:
        logs["omitted"] = omitted
    return {"data": data, "result": result, "logs": logs}


@pytest.mark.parametrize("record", [
    pytest.param(section_record("setup", "passed", "one\ntwo\n"), id="passed"),
    pytest.param(section_record("a <b> & 'c'", "failed", 'no line end <x> & "y"'), id="markup"),
    pytest.param(section_record("empty", None, ""), id="no-log"),
    pytest.param(section_record("é€", "Errored", "é€😀\n" * 40), id="non-ascii-tall"),
    pytest.param(section_record("cut", "blocked", "0123456789", "/logs/a\tb <c>.log",
                                omitted=18, begin=5), id="cut"),
    pytest.param(section_record("\udcff", Markup("<i>Passed</i>"), "x\udc80\n"), id="surrogates"),
    pytest.param(section_record(Markup("<b>safe</b>"), 7, "\n"), id="markup-name"),
    pytest.param(section_record(42, "odd", "a\r\nb"), id="number-name"),
])
def test_section_markup_is_what_its_template_expressions_give(page_environment, record):
    assert_renders_alike(page_environment, "{{ s | section_html }}", SECTION_MARKUP, s=record)


# What the filter `listing` gives, as template expressions.
LISTING_EXPRESSIONS = (
    '{%- set ns = namespace(commons=0, sections=0, rows=0) %}'
    '{%- for script in testscripts %}{%- set number = loop.index %}'
    '{%- set found = [] %}{%- for test in script["testcases"] %}'
    '{%- if (test["result"] or "") | string | lower | failure_tone %}'
    '{{ "t%d-%d" | format(number, loop.index) }} {{ test["display_name"] }};'
    '{%- set _ = found.append(test) %}{%- endif %}{%- endfor %}'
    '{%- set commons = script["testcases"] | selectattr("initinfo", "none") | list | length %}'
    '|{{ found | length }} {{ commons }}|'
    '{%- set ns.commons = ns.commons + commons %}'
    '{%- set ns.rows = ns.rows + script["testcases"] | length %}'
    '{%- set ns.sections = ns.sections'
    ' + script["testcases"] | map(attribute="sections") | map("length") | sum %}'
    '{%- endfor %}{{ ns.rows - ns.commons }} {{ ns.commons }} {{ ns.sections }}')

LISTING_OF_FILTER = (
    '{%- set listed = testscripts | listing %}{%- set scripts = namespace(at=0) %}'
    '{%- for script in testscripts %}'
    '{%- for row_script, test, anchor in listed["failures"] if row_script is sameas script %}'
    '{{ anchor }} {{ test["display_name"] }};{%- endfor %}'
    '|{{ listed["failure_counts"][loop.index0] }} {{ listed["common_counts"][loop.index0] }}|'
    '{%- endfor %}{{ listed["testcases"] }} {{ listed["commons"] }} {{ listed["sections"] }}')


@pytest.mark.parametrize("scripts", [0, 1, 2], ids=["no-scripts", "one-script", "two-scripts"])
def test_the_listing_counts_what_its_template_expressions_count(
        page_environment, page_data, sample_job, scripts):
    suite, _ = sample_job
    testscripts = page_data(suite)["testscripts"][:scripts]
    assert_renders_alike(page_environment, LISTING_OF_FILTER, LISTING_EXPRESSIONS,
                         testscripts=testscripts)
