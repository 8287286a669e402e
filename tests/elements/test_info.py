"""Info elements: parameters, test-management identity, unit and digest, simulated devices."""
import pytest

from velmora.kelvo.exceptions.kelvo_faults import InvalidOptionError
from velmora.kelvo.exceptions.support_faults import TypeMismatchError
from velmora.kelvo.infra import Image, LogFile
from velmora.kelvo.initinfo.id.raskelkey import RaskelKey
from velmora.kelvo.initinfo.interface import Interface
from velmora.kelvo.initinfo.specimen import Specimen
from velmora.kelvo.raskel.raskelupload import RaskelUpload
from velmora.kelvo.results.aggregateoutcome import AggregateOutcome
from velmora.kelvo.results.outcomedigest import OutcomeDigest
from velmora.kelvo.testscriptinitinfo.script.sourcestore import SourceStore
from velmora.kelvo.tsinitinfo.orvotree.orvobundle import OrvoBundle
from velmora.kelvo.tsinitinfo.params.ceiling import Ceiling
from velmora.kelvo.tsinitinfo.params.report.faultwatch import FaultWatch
from velmora.kelvo.zindo.vantor.replica import Replica
from velmora.kelvo.zindo.zindoactive import ZindoActive
from velmora.kelvo.zindo.zindosetup import ZindoSetup

IMAGE = "<image><name /><directory /></image>"
DIGEST = ("<outcomedigest><NumAbort /><NumPass /><NumBlock /><NumSkip /><NumPauses />"
          "<NumCleans /><NumReloads /><NumCrashes /></outcomedigest>")

NEW_ELEMENTS = {
    "ceiling": (Ceiling, "<max><errors>10</errors><jobs>-1</jobs></max>"),
    "ceiling-unchecked": (lambda: Ceiling(errors=2.5, jobs=None, x=1),
                          "<max><errors>2.5</errors></max>"),
    "faultwatch": (FaultWatch, "<faultwatch />"),
    "faultwatch-true": (lambda: FaultWatch(alignment=True), "<faultwatch><alignment>1</alignment></faultwatch>"),
    "package": (OrvoBundle, "<package />"),
    "package-name": (lambda: OrvoBundle(name="core"), "<package><name>core</name></package>"),
    "sourcestore": (SourceStore, "<sourcestore><root /><repository /></sourcestore>"),
    "raskel": (RaskelKey, "<raskel />"),
    "post": (RaskelUpload, "<post><status /><cmd /></post>"),
    "post-error": (lambda: RaskelUpload(error="import failed"),
                   "<post><status /><cmd /><error>import failed</error></post>"),
    "post-status-none": (lambda: RaskelUpload(status=None, cmd=7), "<post><cmd>7</cmd></post>"),
    "specimen-named": (lambda: Specimen("dut-1"), "<specimen><value>dut-1</value></specimen>"),
    "interface-named": (lambda: Interface(itf_name="eth0"), "<interface><value>eth0</value></interface>"),
    "outcomedigest": (OutcomeDigest, DIGEST),
    "aggregate": (AggregateOutcome, "<aggregateOutcome><value /></aggregateOutcome>"),
    "zindosetup": (ZindoSetup, "<initinfo><appid /><options /><timeout /><path /><host />"
                               f'{IMAGE}<logfile begin="0" size="-1" /></initinfo>'),
    "zindoactive": (ZindoActive, f"<zindoactive>{IMAGE}<appid /><options /><timeout /><device />"
                                 "</zindoactive>"),
    "replica": (Replica, f"<replica>{IMAGE}<options /><timeout /></replica>"),
}


@pytest.mark.parametrize("make, expected", NEW_ELEMENTS.values(), ids=NEW_ELEMENTS.keys())
def test_new_element_shape(xml, make, expected):
    assert xml(make()) == expected


@pytest.mark.parametrize("value", [None, False, 0, "", []], ids=repr)
def test_specimen_replaces_false_values(xml, value):
    assert xml(Specimen(value)) == "<specimen><value /></specimen>"


@pytest.mark.parametrize("value, expected", [
    (None, "<value />"), (0, "<value>0</value>"), (False, "<value>0</value>"), ("", "<value />"),
], ids=repr)
def test_interface_replaces_only_none(xml, value, expected):
    assert xml(Interface(value)) == f"<interface>{expected}</interface>"


SET_ARGS = {
    "ceiling-text": (Ceiling, {"errors": "25", "clienthost": "h"},
                     "<max><errors>25</errors><jobs>-1</jobs></max>"),
    "ceiling-jobs-none": (Ceiling, {"jobs": None}, "<max><errors>10</errors></max>"),
    "faultwatch": (FaultWatch, {"alignment": False, "traceback": True},
                   "<faultwatch><alignment>0</alignment><traceback>1</traceback></faultwatch>"),
    "faultwatch-none": (lambda: FaultWatch(traceback=True), {"traceback": None}, "<faultwatch />"),
    "package": (OrvoBundle, {"version": "1.2", "name": "core"},
                "<package><name>core</name><version>1.2</version></package>"),
    "sourcestore": (SourceStore, {"repository": "qa/tests"},
                    "<sourcestore><root /><repository>qa/tests</repository></sourcestore>"),
    "raskel-config": (RaskelKey, {"config": "cfg-1"}, "<raskel><config>cfg-1</config></raskel>"),
    "raskel-order": (lambda: RaskelKey(), {"config": "cfg-1", "case": "tc-9"},
                     "<raskel><case>tc-9</case><config>cfg-1</config></raskel>"),
    "post": (RaskelUpload, {"status": "done", "error": None, "pid": "1"},
             "<post><status>done</status><cmd /></post>"),
}


@pytest.mark.parametrize("make, kwargs, expected", SET_ARGS.values(), ids=SET_ARGS.keys())
def test_set_args(xml, make, kwargs, expected):
    element = make()
    element.set_args(**kwargs)
    assert xml(element) == expected


def test_raskel_key_case_can_be_dropped_again(xml):
    key = RaskelKey()
    key.set_args(config="cfg")
    key.set_args(case="tc")
    assert xml(key) == "<raskel><case>tc</case><config>cfg</config></raskel>"
    key.set_args(case=None)
    assert xml(key) == "<raskel><config>cfg</config></raskel>"


@pytest.mark.parametrize("make, kwargs", [
    (Ceiling, {"jobs": "3", "errors": 25}),
    (FaultWatch, {"alignment": True, "traceback": "yes"}),
    (OrvoBundle, {"name": "core", "version": 1.0}),
    (SourceStore, {"root": []}),
    (RaskelKey, {"config": "cfg", "case": 1}),
    (RaskelUpload, {"cmd": "post", "status": 0}),
], ids=["ceiling", "faultwatch", "package", "sourcestore", "raskel", "post"])
def test_failed_set_args_changes_nothing(fails_unchanged, make, kwargs):
    fails_unchanged(make(), kwargs, TypeMismatchError)


@pytest.mark.parametrize("kwargs", [
    {"alignment": 1}, {"traceback": None}, {"alignment": "True"}, {"alignment": True, "traceback": 0},
], ids=["integer", "none", "text", "second-switch"])
def test_faultwatch_constructor_takes_only_booleans(kwargs):
    with pytest.raises(InvalidOptionError) as failure:
        FaultWatch(**kwargs)
    assert failure.value.faultString == InvalidOptionError().faultString


@pytest.mark.parametrize("make, field, value, expected", [
    (Ceiling, "jobs", 3, "<max><errors>10</errors><jobs>3</jobs></max>"),
    (FaultWatch, "alignment", False, "<faultwatch><alignment>0</alignment></faultwatch>"),
    (AggregateOutcome, "value", None, "<aggregateOutcome />"),
], ids=["driver-limit", "driver-switch", "none-dropped"])
def test_fields_written_directly(xml, make, field, value, expected):
    element = make()
    setattr(element, field, value)
    assert xml(element) == expected


def test_digest_keeps_its_order_when_filled(xml):
    digest = OutcomeDigest()
    digest.NumCrashes, digest.NumAbort, digest.NumPauses = 2, "1", None
    assert xml(digest) == ("<outcomedigest><NumAbort>1</NumAbort><NumPass /><NumBlock />"
                           "<NumSkip /><NumCleans /><NumReloads /><NumCrashes>2</NumCrashes>"
                           "</outcomedigest>")


@pytest.mark.parametrize("make", [
    lambda: Specimen(1, 2), lambda: Interface(name="x"), lambda: OutcomeDigest(1),
    lambda: AggregateOutcome(value=1), lambda: RaskelKey(case="x"), lambda: RaskelUpload("a"),
    lambda: ZindoSetup(1), lambda: ZindoActive(image=None), lambda: Replica(1),
], ids=["specimen", "interface", "digest", "aggregate", "raskel", "post", "zindosetup",
        "zindoactive", "replica"])
def test_constructors_refuse_other_arguments(make):
    with pytest.raises(TypeError):
        make()


def test_simulated_device_elements_own_their_children(xml):
    first, second = ZindoSetup(), ZindoSetup()
    assert first.image is not second.image and first.logfile is not second.logfile
    first.image.set_args(name="sim.img")
    first.host, first.appid, first.timeout = "simhost", "app", 30
    assert xml(second) == NEW_ELEMENTS["zindosetup"][1]
    assert xml(first) == ("<initinfo><appid>app</appid><options /><timeout>30</timeout><path />"
                          "<host>simhost</host><image><name>sim.img</name><directory /></image>"
                          '<logfile begin="0" size="-1" /></initinfo>')


@pytest.mark.parametrize("image, expected", [
    (None, "<replica><options /><timeout /></replica>"),
    (LogFile("other"), '<replica><other begin="0" size="-1" /><options /><timeout /></replica>'),
], ids=["none", "other-element"])
def test_replaced_image(xml, image, expected):
    replica = Replica()
    replica.image = image
    assert xml(replica) == expected


def test_zindo_setup_is_found_as_init_info_log_file(tmp_path, context):
    log = tmp_path / "sim.log"
    log.write_text("x" * 40)
    run = context(initinfo=ZindoSetup())
    run.start_logfile(str(log))
    assert run.get_logfile() is run.initinfo.logfile
    assert (run.get_logfilepath(), run.initinfo.logfile.attrs["begin"]) == (str(log), 40)
    assert isinstance(run.initinfo.image, Image)
