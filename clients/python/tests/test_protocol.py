"""Decoding the plug-in's lines and encoding requests; no simulator needed."""

import math

import pytest

from corvane import (CfgAck, Disc, Error, Evt, Field, Hello, Ident, Prof, ProtocolError, Tel,
                     Unknown, decode_line, encode_config, parse_json_line, type_name)
from corvane.protocol import encode_auth, encode_discover, encode_profile

# Lines as the plug-in writes them.
HELLO = (b'{"t":"hello","proto":1,"plugin_version":"0.2.1",'
         b'"build_id":"0d3f294f3060183ac96ba0a72f33d75505365bc3","xplane_version":"12100",'
         b'"arch":"x86_64"}\n')


def test_decodes_every_message_type():
    h = decode_line(HELLO)
    assert h == Hello(1, "0.2.1", "0d3f294f3060183ac96ba0a72f33d75505365bc3", "12100", "x86_64")

    t = decode_line(b'{"t":"tel","kf":1,"ep":2,"v":{"0":1013.25,"3":0.25,"100003":0.5}}\n')
    assert isinstance(t, Tel) and t.kf is True and t.epoch == 2
    assert t.values == {0: 1013.25, 3: 0.25}
    assert t.peaks == {3: 0.5}  # id 100003 is the peak of field 3

    empty_kf = decode_line('{"t":"tel","kf":1,"ep":0,"v":{}}')
    assert empty_kf.kf and empty_kf.values == {} and empty_kf.peaks == {}

    a = decode_line(b'{"t":"cfgack","fields":[{"id":0,"type":4,"avail":1},'
                    b'{"id":1,"type":2,"avail":0}]}\n')
    assert isinstance(a, CfgAck)
    assert [(f.id, f.type, f.avail) for f in a.fields] == [(0, 4, True), (1, 2, False)]

    e = decode_line(b'{"t":"evt","kind":"livery_loaded","epoch":3,"s":"Aircraft/A/liveries/B/"}\n')
    assert e == Evt("livery_loaded", 3, "Aircraft/A/liveries/B/")
    assert decode_line(b'{"t":"evt","kind":"crashed","epoch":3}\n') == Evt("crashed", 3, None)
    # Aircraft events tell the aircraft's index (0 the user's); a line without it still reads.
    u = decode_line(b'{"t":"evt","kind":"unloaded","epoch":3,"acf":4}\n')
    assert u == Evt("unloaded", 3, None, 4) and u.acf == 4
    assert decode_line(b'{"t":"evt","kind":"plane_loaded","epoch":4,"acf":0}\n').acf == 0
    assert decode_line(b'{"t":"evt","kind":"unloaded","epoch":3}\n').acf is None

    i = decode_line(b'{"t":"ident","epoch":1,"icao":"C172","descrip":"Say \\"hi\\"","livery":"",'
                    b'"ui_name":"Skyhawk","rel":"Aircraft\\\\C172.acf","build":"12.1.0"}\n')
    assert i == Ident(1, "C172", 'Say "hi"', "", "Skyhawk", "Aircraft\\C172.acf", "12.1.0")

    d = decode_line(b'{"t":"disc","more":1,"refs":[{"n":"sim/a","ty":10,"w":1},'
                    b'{"n":"sim/b","ty":0,"w":0}]}\n')
    assert isinstance(d, Disc) and d.more is True
    assert [(r.name, r.type, r.writable) for r in d.refs] == [("sim/a", 10, True), ("sim/b", 0, False)]
    assert d.refs[0].type_names == "float|floats"
    # Units and description where the simulator's list gives them, escaped; absent: empty.
    assert [(r.units, r.description) for r in d.refs] == [("", ""), ("", "")]
    d = decode_line(b'{"t":"disc","more":0,"refs":[{"n":"sim/a","ty":2,"w":0,"u":"\\"in\\" hg",'
                    b'"d":"Says \\"hi\\" \\\\ back \xc2\xb0C"},{"n":"sim/b","ty":1,"w":0,"u":"feet"}]}\n')
    assert [(r.name, r.units, r.description) for r in d.refs] == [
        ("sim/a", '"in" hg', 'Says "hi" \\ back \u00b0C'), ("sim/b", "feet", "")]
    with pytest.raises(ProtocolError):
        decode_line(b'{"t":"disc","more":0,"refs":[{"n":"sim/a","ty":2,"w":0,"u":7}]}')

    p = decode_line(b'{"t":"prof","r":[{"id":0,"ns":41.67},{"id":2,"ns":50.00}]}\n')
    assert isinstance(p, Prof) and [(r.id, r.ns) for r in p.results] == [(0, 41.67), (2, 50.0)]

    err = decode_line(b'{"t":"error","code":"unclean_shutdown","msg":"prev v0.2.1 build x"}\n')
    assert err == Error("unclean_shutdown", "prev v0.2.1 build x")

    u = decode_line(b'{"t":"later","x":1}\n')
    assert isinstance(u, Unknown) and u.t == "later" and u.data["x"] == 1


@pytest.mark.parametrize("spelling, check", [
    ("nan", math.isnan),
    ("-nan", math.isnan),
    ("inf", lambda v: v == math.inf),
    ("-inf", lambda v: v == -math.inf),
    ("1.7976931348623157e+308", lambda v: v == 1.7976931348623157e308),
    ("-0", lambda v: v == 0.0 and math.copysign(1, v) < 0),
])
def test_bare_non_finite_values_decode_as_floats(spelling, check):
    # The plug-in prints doubles the way C does, which JSON has no words for.
    line = f'{{"t":"tel","kf":0,"ep":1,"v":{{"0":{spelling},"100000":{spelling},"1":2.5}}}}\n'
    t = decode_line(line.encode())
    assert check(t.values[0]) and check(t.peaks[0])
    assert t.values[1] == 2.5


def test_non_finite_words_inside_strings_stay_text():
    obj = parse_json_line('{"a":nan,"b":-inf,"s":"nan inf \\"-inf\\" nan(ind)"}')
    assert math.isnan(obj["a"]) and obj["b"] == -math.inf
    assert obj["s"] == 'nan inf "-inf" nan(ind)'


def test_undecodable_bytes_are_replaced_not_refused():
    # The plug-in may cut a simulator text inside a multi-byte character.
    e = decode_line(b'{"t":"evt","kind":"command","epoch":0,"s":"caf\xc3"}\n')
    assert e.s == "caf\ufffd"


@pytest.mark.parametrize("line", [
    b"", b"hello\n", b"[1,2]\n", b'{"t":"tel","kf":0}\n', b'{"t":"tel","kf":0,"ep":1,"v":{"x":1}}\n',
    b'{"t":"cfgack","fields":[{"id":0}]}\n', b'{"t":"tel","kf":0,"ep":1,"v":{"100000":"1"}}\n',
    b'{"no_type":1}\n',
])
def test_malformed_lines_raise_protocol_error(line):
    with pytest.raises(ProtocolError):
        decode_line(line)


def test_config_line_has_name_first_and_bare_numbers():
    line = encode_config([Field("sim/a", type=2, hz=5, eps=0.01, peak=1)], ["sim/b"])
    assert line == (b'{"fields":[{"name":"sim/a","type":2,"hz":5,"eps":0.01,"peak":1}],'
                    b'"commands":["sim/b"]}\n')
    line = encode_config([Field("sim/x[3]", hz=0.5, eps=1e-07), Field("sim/y", type="double")])
    assert line == (b'{"fields":[{"name":"sim/x[3]","type":2,"hz":0.5,"eps":1e-07,"peak":0},'
                    b'{"name":"sim/y","type":4,"hz":20,"eps":0,"peak":0}],"commands":[]}\n')
    assert encode_config([]) == b'{"fields":[],"commands":[]}\n'


@pytest.mark.parametrize("fields, commands, message", [
    ([Field(f"sim/f{i}") for i in range(257)], [], "at most 256"),
    ([], [f"sim/c{i}" for i in range(33)], "at most 32"),
    ([], ['sim/"quoted"'], "cannot read"),
    ([], ["sim/a\\b"], "cannot read"),
    ([], ["sim/a\nb"], "cannot read"),
    ([], ["sim/" + "x" * 252], "longer than 255 bytes"),
])
def test_config_refuses_what_the_plug_in_would_misread(fields, commands, message):
    with pytest.raises(ValueError, match=message):
        encode_config(fields, commands)


def test_other_requests():
    assert encode_auth("qtn-vb-4Hw8Ys2LcR6f") == b'{"t":"auth","token":"qtn-vb-4Hw8Ys2LcR6f"}\n'
    assert encode_discover("sim/aircraft/") == b'{"t":"discover","filter":"sim/aircraft/"}\n'
    assert encode_discover() == b'{"t":"discover","filter":""}\n'
    assert encode_profile(50) == b'{"t":"profile","n":50}\n'
    with pytest.raises(ValueError):
        encode_profile(0)
    with pytest.raises(ValueError):
        encode_auth('a"b')
    with pytest.raises(ValueError):
        encode_auth("t" * 128)


def test_type_names():
    assert type_name(2) == "float"
    assert type_name(8 | 16) == "floats|ints"
    assert type_name(0) == "-"
    assert type_name(64 | 1) == "int|64"


def test_text_values_decode_as_strings():
    t = decode_line(b'{"t":"tel","kf":1,"ep":1,"v":{"0":2,"1":"N172SP","2":"say \\"hi\\"","3":""}}\n')
    assert t.values == {0: 2.0, 1: "N172SP", 2: 'say "hi"', 3: ""}
