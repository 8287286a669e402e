"""A whole job of every kind of request, valid and refused, from four clients
(the runner, its children, one torn down in strict mode and one that runs
while the server is lenient), and how to send it over the wire."""
import http.client
import xmlrpc.client

LOG = "<script log>"  # stands for the path of the job's script log

# The clients: the runner "1", a child process "2" of it, a child "9" whose
# refused requests tear it down, and a child "3" that runs while the server
# is lenient.
REGISTRATIONS = [("h", "1", "nohost", "0"), ("h", "2", "h", "1"), ("h", "9", "h", "1"),
                 ("h", "3", "h", "1")]


def request(operation, /, pid="1", **values):
    return operation, (dict({"clienthost": "h", "pid": pid}, **values),)


PASSED = {"value": "passed"}

JOB = [
    ("test_connection", ()),
    ("register_client", REGISTRATIONS[0]),
    request("start_testsuite", name="job <1> & all", submitter="tester", user="tester",
            archivefile="a.zip"),
    request("enable_rerun"), request("disable_sort"), request("enable_traceback"),
    request("set_max", errors=5, jobs=2),
    request("set_initinfo", image="image-1.0", testbed="bed1", release="r1"),
    request("set_orvo", path="/orvo", version="1.2", packages=[["a", "1"]]),
    request("add_orvo_packages", packages=[["b", "2"]]),
    request("set_raskel", dnsname="db1"),
    request("set_raskelextra", Input_A="abc"),
    request("start_clean"),
    request("set_initinfo", script="clean.sh", pargs="--all"),
    request("set_runinfo", comment="the bed was cleaned"),
    request("stop_clean", result=PASSED),
    request("start_prerunhandler", name="prerun"), request("stop_prerunhandler"),
    request("start_batchrun"),
    request("start_testscript", logfilepath=LOG, taskid="task1"),
    request("set_initinfo", script={"name": "plan.py", "path": "/tests"}, pargs="--fast"),
    request("add_testscript_tavhandler", name="ph", criteria="c"),
    request("start_commonsetup", logfilepath=LOG, description="bring up the bed"),
    request("start_sharedpart", name="connect"),
    request("set_runinfo", comment="connected"),
    request("stop_sharedpart", result=PASSED),
    request("stop_commonsetup", result=PASSED),
    request("start_testcase", tcid="tc1", logfilepath=LOG, description="first"),
    request("start_pretestcasehandler", name="prepare"), request("stop_pretestcasehandler"),
    request("start_trialsegment", sectionid="setup", logfilepath=LOG),
    request("start_trialstage", id="s1", index="1", logfilepath=LOG, name="step1",
            continue_=True),
    request("start_trialstage", id="s2", index="2", logfilepath=LOG, name="step2",
            continue_=False),
    request("stop_trialstage", result={"value": "failed"}),
    request("stop_trialstage", result=PASSED),
    request("add_checkpoint", name="reachable", result="Pass"),
    request("start_tavhandler", name="th1"), request("stop_tavhandler"),
    request("set_sectiontype", unittest=True),
    request("stop_trialsegment", result=PASSED),
    ("register_client", REGISTRATIONS[1]),
    request("start_subtest", pid="2", subtcid="st1", logfilepath=LOG, variance="V1"),
    request("start_trialsegment", pid="2", sectionid="test", logfilepath=LOG),
    request("set_runinfo", pid="2", comment="from the child"),
    request("stop_trialsegment", pid="2", result={"value": "failed"}),
    request("set_result", pid="2", result={"value": "failed"}),
    request("stop_subtest", pid="2"),
    request("add_customentry", name="build", value="1234"),
    request("set_raskelextra", Input_A="abc", other="Mixed Case"),
    request("set_attribute", name="attr", value="v"),
    request("pause", condition="c", pausefile="f"), request("unpause"),
    request("get_tc_result", tcid="tc1"), request("get_subtc_result", tcid="tc1", subtcid="st1"),
    request("get_summary"), request("get_stack_size"), request("print_client_tree"),
    request("set_result", result={"mode": "override", "value": "passed"}),
    request("stop_testcase"),
    # Invalid requests: faults of every kind; a strict refusal tears its client down.
    request("start_testcase", logfilepath=LOG),
    request("set_runinfo", comment=5),
    request("stop_subtest", pid="77"),
    ("no_such_request", ()),
    ("start_server", ()),
    ("register_client", REGISTRATIONS[2]),
    request("start_testcase", pid="9", tcid="tc9", logfilepath=LOG),
    request("start_trialstage", pid="9", id="x", index="1", logfilepath=LOG, name="x",
            continue_=True),
    request("stop_testcase", pid="9"),
    request("start_testcase", tcid="tc2", logfilepath=LOG),
    request("set_result", result={"value": "failed"}),
    request("start_trialsegment", sectionid="test", logfilepath=LOG),
    request("abort", comment="it broke", type=15),
    request("pause", condition="c"),
    request("stop_trialsegment", result={"value": "aborted"}),
    request("stop_testcase", result={"value": "PASSED", "mode": "override"}),
    # Lenient: a refused start is only logged, a stop of an enclosing kind
    # closes down to it.
    request("set_mode", mode="lenient"),
    ("register_client", REGISTRATIONS[3]),
    request("start_testcase", pid="3", tcid="tc3", logfilepath=LOG),
    request("start_trialsegment", pid="3", sectionid="sec", logfilepath=LOG),
    request("start_trialstage", pid="3", id="l1", index="1", logfilepath=LOG, name="l",
            continue_=True),
    request("start_testscript", pid="3", logfilepath=LOG),
    request("stop_testcase", pid="3", result=PASSED),
    request("stop_trialstage", pid="3"),
    request("start_posttesthandler", pid="3", name="h1"), request("stop_pretesthandler", pid="3"),
    request("stop_open_contexts", pid="3"),
    request("set_mode", mode="strict"),
    request("start_commoncleanup", logfilepath=LOG),
    request("stop_commoncleanup", result={"value": "skipped"}),
    request("get_summary_detail"), request("get_summary_test"), request("get_results"),
    request("get_testsuite_info"), request("get_rerun_info"),
    request("log_file_contains", msg="line 3"),
    request("stop_testscript"),
    request("generate_script_report"), request("generate_diagnostics_report"),
    request("stop_batchrun", num_tasks=1),
    request("generate_diagnostics_report"),
    request("generate_html_logs", file="<logs dir>/page.html"),
    request("set_summary", passed=2, failed=1),
    request("stop_testsuite"),
    request("generate_xml_reports"),
    ("generate_resultsdetails", ("1",)), ("generate_resultssummary", ()),
    request("generate_xunit", quayhub_url="https://q.example/job"),
    request("generate_raskel_report", post=False),
    request("disable_count_common_result_summary"),
]


def placed(value, paths):
    """The value with the path placeholders replaced."""
    if isinstance(value, str):
        for placeholder, path in paths.items():
            value = value.replace(placeholder, path)
        return value
    if isinstance(value, dict):
        return {key: placed(item, paths) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(placed(item, paths) for item in value)
    return value


def send(port, name, params):
    """The status and body bytes of the server's reply to one call."""
    body = xmlrpc.client.dumps(params, name, allow_none=True).encode()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("POST", "/RPC2", body, {"Content-Type": "text/xml"})
        reply = connection.getresponse()
        return reply.status, reply.read()
    finally:
        connection.close()
