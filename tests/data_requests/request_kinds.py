"""The contexts that the data requests run in: the opening of a context of
each kind for a client, and what a request answers, a value or a fault code."""
import xmlrpc.client

LOG = "<log>"  # stands for the script log path in the opening steps

# Each context kind: the kind it opens in, and the request that opens it.
OPENINGS = {
    "testsuite": (None, "start_testsuite",
                  {"name": "job1", "submitter": "tester", "user": "tester", "archivefile": "a.zip"}),
    "batchrun": ("testsuite", "start_batchrun", {}),
    "clean": ("testsuite", "start_clean", {}),
    "testscript": ("batchrun", "start_testscript", {"logfilepath": LOG, "taskid": "task1"}),
    "commonSetup": ("testscript", "start_commonsetup", {"logfilepath": LOG}),
    "sharedpart": ("commonSetup", "start_sharedpart", {"name": "sp1"}),
    "testcase": ("testscript", "start_testcase", {"tcid": "tc1", "logfilepath": LOG}),
    "subtest": ("testcase", "start_subtest", {"subtcid": "st1", "logfilepath": LOG}),
    "section": ("testcase", "start_trialsegment", {"sectionid": "setup", "logfilepath": LOG}),
    "step": ("section", "start_trialstage",
             {"id": "s1", "index": "1", "logfilepath": LOG, "name": "step1", "continue_": True}),
    "tavhandler": ("section", "start_tavhandler", {"name": "th1"}),
    "handler": ("testcase", "start_pretestcasehandler", {"name": "ph1"}),
}

#: Every kind of current context, "none" for a client without one.
KINDS = ["none"] + list(OPENINGS)


def open_context(send, kind, log):
    """Opens the contexts down to one of `kind` for the client of `send`."""
    if kind == "none":
        return
    parent, request, values = OPENINGS[kind]
    if parent:
        open_context(send, parent, log)
    send(request, **{name: log if value == LOG else value for name, value in values.items()})


def answer(send, operation, /, **values):
    """What the request returns, else its fault code; "generic" for an error
    that reaches a client as a generic fault."""
    try:
        return send(operation, **values)
    except xmlrpc.client.Fault as fault:
        return fault.faultCode if fault.faultCode != 1 else "generic"
    except Exception:  # in-process: the error that the wire turns into a generic fault
        return "generic"


def as_client(send, pid):
    """`send` with the process id `pid` in place of the root client's."""
    return lambda operation, /, **values: send(operation, **dict(values, pid=pid))
