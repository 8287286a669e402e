"""A tab, a line feed or a carriage return in a value that a report writes
into an attribute comes back to a reader of that report: each writer that
puts client text into attributes writes them as character references (a raw
one becomes a space for an XML reader, a carriage return a line feed for an
HTML one); the test-management results file keeps them by its JSON values."""
import xml.etree.ElementTree as ET
from html.parser import HTMLParser

import pytest

from velmora.halvern.raskel.resultsfile import read_raskel_file

SPACED = "tc\t1\n2\r3"
URL = "https://q.example/job\t1\n2\r3"


def xml_attributes(path):
    return {value for element in ET.parse(path).iter() for value in element.attrib.values()}


class AttributeValues(HTMLParser):
    def __init__(self):
        super().__init__()
        self.values = set()

    def handle_starttag(self, tag, attrs):
        self.values.update(value for _, value in attrs)


def html_attributes(path):
    """The attribute values that a browser reads: it turns every raw carriage
    return (and CR LF) into a line feed before it parses."""
    text = path.read_text(encoding="utf-8").replace("\r\n", "\n").replace("\r", "\n")
    parser = AttributeValues()
    parser.feed(text)
    return parser.values


def raskel_values(path):
    _, records, _ = read_raskel_file(path)
    return {value for record in records for value in record.values()}


# The file, how a reader reads its values, and the value it must read back
# ("<dir>" stands for the logs directory).
WRITERS = {
    "details report": ("ResultsDetails.xml", xml_attributes, SPACED),
    "summary report": ("ResultsSummary.xml", xml_attributes, SPACED),
    "xunit": ("xunit.xml", xml_attributes, "001_" + SPACED),
    "dashboard fragment": ("report.html", html_attributes, URL),
    "log view, testcase name": ("view.html", html_attributes, SPACED),
    "log view, section log": ("view.html", html_attributes, f"<dir>/log {SPACED}.log"),
    "test-management results": ("raskel.results", raskel_values, SPACED),
}


@pytest.fixture(scope="module")
def reports(tmp_path_factory):
    """The logs directory of a job whose archive, testcase id and log file
    name hold a tab, a line feed and a carriage return, with every report
    written."""
    from velmora.kelvo.tavdriver import TavDriver

    where = tmp_path_factory.mktemp("job")
    log = where / f"log {SPACED}.log"
    log.write_text("script log\n")
    driver = TavDriver(str(where), "kelvo.log")
    driver.register_client("h", "1", "nohost", "0")

    def call(request, **values):
        return getattr(driver, request)(dict({"clienthost": "h", "pid": "1"}, **values))

    call("start_testsuite", name="job1", submitter="s", user="u", archivefile=SPACED)
    call("start_batchrun")
    call("start_testscript", logfilepath=str(log), taskid="task1")
    call("start_testcase", tcid=SPACED, logfilepath=str(log))
    call("start_trialsegment", sectionid="s1", logfilepath=str(log))
    call("stop_trialsegment", result={"value": "passed"})
    call("stop_testcase", result={"value": "failed"})
    call("generate_xunit", quayhub_url=URL)
    call("generate_raskel_report")
    call("stop_testscript")
    call("stop_batchrun")
    call("generate_xml_reports")
    call("generate_html_logs", file=str(where / "view.html"))
    return where


@pytest.mark.parametrize("name, read, value", WRITERS.values(), ids=WRITERS.keys())
def test_a_reader_gets_the_white_space_of_an_attribute_back(reports, name, read, value):
    assert value.replace("<dir>", str(reports)) in read(reports / name)
