"""The log view page: rendered through the package's template, escaped."""
from velmora.kelvo.logview import pagewright
from velmora.kelvo.testscript import TestScript as ScriptElement
from velmora.kelvo.testsuite import TestSuite as SuiteElement


def test_page_names_the_job_and_its_scripts_with_markup_escaped():
    suite = SuiteElement()
    suite.initinfo.set_args(name="<b>job</b> & co")
    script = ScriptElement()
    script.initinfo.set_args(script={"name": "login<script>"})
    suite.batchrun.add_testscript(script)
    script.add_testcase(tcid="tc1")
    page = pagewright.generate_html(context=suite)
    assert page.startswith("<!DOCTYPE html>")
    assert "<h1>&lt;b&gt;job&lt;/b&gt; &amp; co</h1>" in page
    assert '<span class="name">login&lt;script&gt;</span>' in page
    assert "<b>job" not in page and "login<script>" not in page


def test_page_of_an_unnamed_job_without_scripts():
    page = pagewright.generate_html(SuiteElement())
    assert "<h1>unnamed job</h1>" in page and "<li>" not in page
