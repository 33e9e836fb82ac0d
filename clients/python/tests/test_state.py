"""The State object: keyframes, deltas, peaks, epochs; no simulator needed."""

import math

import pytest

from corvane import CfgAck, Disconnected, Evt, FieldAck, Hello, Ident, State, decode_line

NAMES = ("sim/alt", "sim/n1[0]", "sim/missing")


def ack():
    return CfgAck([FieldAck(0, 4, True, NAMES[0]), FieldAck(1, 8, True, NAMES[1]),
                   FieldAck(2, 2, False, NAMES[2])])


def tel(line, names=NAMES, stale=False):
    t = decode_line(line)
    t.names = names
    t.stale = stale
    return t


def test_keyframe_then_deltas_keep_the_latest_value_of_every_field():
    st = State()
    st.apply(ack(), now=0.0)
    st.apply(tel('{"t":"tel","kf":1,"ep":2,"v":{"0":100.5,"1":80,"100001":80}}'), now=1.0)
    assert st.values() == {"sim/alt": 100.5, "sim/n1[0]": 80.0, "sim/missing": None}
    assert st.peak("sim/n1[0]") == 80.0 and st.epoch == 2 and st.keyframes == 1

    # A delta carries only what moved; the rest stays.
    st.apply(tel('{"t":"tel","kf":0,"ep":2,"v":{"0":101.0}}'), now=1.5)
    assert st.value("sim/alt") == 101.0 and st.value("sim/n1[0]") == 80.0
    st.apply(tel('{"t":"tel","kf":0,"ep":2,"v":{"100001":85.5}}'), now=2.0)
    assert st.peak("sim/n1[0]") == 85.5 and st.value("sim/n1[0]") == 80.0

    alt = st.field("sim/alt")
    assert alt.updates == 2 and alt.age(now=3.0) == 1.5
    assert alt.rate(now=3.0, window_s=5.0) == 2 / 3.0  # two values in the 3 s since the cfgack

    # A keyframe is a full snapshot: a field it leaves out has no current value.
    st.apply(tel('{"t":"tel","kf":1,"ep":3,"v":{"1":82}}'), now=4.0)
    assert st.values() == {"sim/alt": None, "sim/n1[0]": 82.0, "sim/missing": None}
    assert st.peak("sim/n1[0]") is None and st.epoch == 3


def test_lines_that_cannot_belong_to_the_acknowledged_table_are_ignored():
    st = State()
    st.apply(ack(), now=0.0)
    # Id 2 is a dataref that was not found and id 7 is beyond the table: both are leftovers
    # of an earlier configuration merged into the same line.
    st.apply(tel('{"t":"tel","kf":1,"ep":0,"v":{"0":1,"2":5,"7":9}}'), now=0.1)
    assert st.values() == {"sim/alt": 1.0, "sim/n1[0]": None, "sim/missing": None}
    assert 7 not in st.fields
    # Lines marked stale (between a cfgack and its keyframe) change nothing.
    st.apply(tel('{"t":"tel","kf":0,"ep":0,"v":{"0":42}}', stale=True), now=0.2)
    assert st.value("sim/alt") == 1.0 and st.stale_lines == 1 and st.tel_lines == 1


def test_without_a_configuration_fields_are_known_by_id():
    st = State()
    st.apply(tel('{"t":"tel","kf":1,"ep":0,"v":{"0":1.5,"100000":2,"4":nan}}', names=()), now=0.0)
    assert st.value(0) == 1.5 and st.peak(0) == 2.0 and math.isnan(st.value(4))
    assert st.field(4).name == "#4"


def test_epoch_identity_events_and_connection():
    st = State()
    st.apply(Hello(1, "0.2.1", "b" * 40, "12100", "x86_64"))
    assert st.connected and st.connections == 1 and st.epoch is None
    st.apply(Ident(2, "C172", "Cessna", "", "Skyhawk", "Aircraft/C172.acf", "12.1"))
    st.apply(tel('{"t":"tel","kf":0,"ep":2,"v":{}}', names=()))
    # An event raised before the aircraft load leaves after the newer telemetry.
    st.apply(Evt("crashed", 1))
    assert st.epoch == 2 and st.ident.icao == "C172"
    st.apply(Evt("plane_loaded", 3))
    assert st.epoch == 3 and [e.kind for e in st.events] == ["crashed", "plane_loaded"]
    st.apply(Disconnected("gone"))
    assert not st.connected
    # A new connection may be a new simulator run whose epochs start again.
    st.apply(Hello(1, "0.2.1", "b" * 40, "12100", "x86_64"))
    st.apply(tel('{"t":"tel","kf":1,"ep":0,"v":{}}', names=()))
    assert st.epoch == 0 and st.connections == 2


def test_value_of_a_name_that_is_not_configured_raises_key_error():
    st = State()
    with pytest.raises(KeyError, match="nothing is configured"):
        st.value("sim/alt")
    st.apply(ack(), now=0.0)
    # Configured but not found in the simulator: known, without a value.
    assert st.value("sim/missing") is None and st.peak("sim/alt") is None
    for name in ["sim/altt", "sim/n1[1]", 7, "sim/alt[0:2]"]:
        with pytest.raises(KeyError, match="not a configured field"):
            st.value(name)
    assert st.field("sim/altt") is None  # field() stays a lookup


def test_value_of_a_range_is_a_list():
    names = ("sim/n1[0]", "sim/n1[1]", "sim/n1[2]")
    st = State()
    st.apply(CfgAck([FieldAck(i, 8, True, n) for i, n in enumerate(names)]), now=0.0)
    st.apply(tel('{"t":"tel","kf":1,"ep":1,"v":{"0":1,"1":2.5,"2":3,"100001":4}}', names=names),
             now=0.1)
    assert st.value("sim/n1[0:3]") == [1.0, 2.5, 3.0]
    assert st.value("sim/n1[1:3]") == [2.5, 3.0]
    assert st.peak("sim/n1[0:2]") == [None, 4.0]


def test_a_fresh_cfgack_of_the_same_configuration_keeps_what_did_not_change():
    st = State()
    st.apply(ack(), now=0.0)
    st.apply(tel('{"t":"tel","kf":1,"ep":1,"v":{"0":100.5,"1":80,"100001":80}}'), now=1.0)
    alt = st.field("sim/alt")
    # The plug-in found sim/missing late and lost sim/n1[0] (another plug-in's datarefs).
    st.apply(CfgAck([FieldAck(0, 4, True, NAMES[0]), FieldAck(1, 8, False, NAMES[1]),
                     FieldAck(2, 1, True, NAMES[2])]), now=2.0)
    assert st.field("sim/alt") is alt and alt.value == 100.5 and alt.updates == 1
    assert st.value("sim/n1[0]") is None and st.peak("sim/n1[0]") is None
    missing = st.field("sim/missing")
    assert missing.avail and missing.type == 1 and missing.value is None
    st.apply(tel('{"t":"tel","kf":1,"ep":1,"v":{"0":101,"2":7}}'), now=2.1)
    assert st.values() == {"sim/alt": 101.0, "sim/n1[0]": None, "sim/missing": 7.0}
    # Another configuration is a new table.
    st.apply(CfgAck([FieldAck(0, 4, True, "sim/other")]), now=3.0)
    assert list(st.values()) == ["sim/other"]
