"""Field definitions and the command line's field syntax; no simulator needed."""

import pytest

from corvane import Field, FieldError, split_element


@pytest.mark.parametrize("text, expected", [
    ("sim/a", Field("sim/a", 2, 20.0, 0.0, 0)),
    ("sim/flightmodel2/engines/N1_percent[0]:hz=5:eps=0.1",
     Field("sim/flightmodel2/engines/N1_percent[0]", 2, 5.0, 0.1, 0)),
    ("sim/a:peak=max", Field("sim/a", peak=1)),
    ("sim/a:peak=min", Field("sim/a", peak=2)),
    ("sim/a:peak=abs:hz=1", Field("sim/a", hz=1, peak=3)),
    ("sim/a:peak=2", Field("sim/a", peak=2)),
    ("sim/a:type=int", Field("sim/a", type=1)),
    ("sim/a:type=double:eps=-1", Field("sim/a", type=4, eps=-1)),
    ("sim/a:type=floats", Field("sim/a", type=8)),
    ("sim/a:type=ints", Field("sim/a", type=16)),
    ("sim/a:TYPE=Float:Peak=MAX", Field("sim/a", type=2, peak=1)),
    ("  sim/a : hz = 2 ", Field("sim/a", hz=2)),
])
def test_parse_valid_fields(text, expected):
    assert Field.parse(text) == expected


@pytest.mark.parametrize("text, message", [
    ("", "empty field"),
    (":hz=5", "needs a dataref name"),
    ("sim/a:hz", "key=value"),
    ("sim/a:hz=", "key=value"),
    ("sim/a:rate=5", "unknown option 'rate'"),
    ("sim/a:hz=fast", "hz must be a number"),
    ("sim/a:hz=0", "hz must be above 0"),
    ("sim/a:hz=-2", "hz must be above 0"),
    ("sim/a:hz=inf", "finite"),
    ("sim/a:eps=nan", "finite"),
    ("sim/a:peak=highest", "unknown peak mode"),
    ("sim/a:peak=7", "unknown peak mode"),
    ("sim/a:type=string", "unknown type"),
    ("sim/a:type=3", "unknown type"),
    ("sim/a:hz=1:hz=2", "hz given twice"),
    ('sim/"a"', "cannot read"),
    ("sim/" + "a" * 300, "longer than 255"),
])
def test_parse_refuses_bad_fields_with_a_reason(text, message):
    with pytest.raises(FieldError, match=message):
        Field.parse(text)


def test_text_round_trip_and_element_suffix():
    f = Field.parse("sim/flightmodel2/engines/N1_percent[1]:hz=5:eps=0.1:peak=max:type=floats")
    assert Field.parse(f.text()) == f
    assert (f.dataref, f.index) == ("sim/flightmodel2/engines/N1_percent", 1)
    assert Field("sim/a").text() == "sim/a"


@pytest.mark.parametrize("name, split", [
    # The plug-in's own reading of an element suffix.
    ("N[3]", ("N", 3)), ("N[2][5]", ("N[2]", 5)), ("N[]", ("N", 0)), ("N[x]", ("N", 0)),
    ("N[ 7]", ("N", 7)), ("N[-2]", ("N", -2)), ("N[3x]", ("N", 3)), ("N[3] ", ("N[3] ", None)),
    ("N]", ("N]", None)), ("N", ("N", None)),
])
def test_split_element(name, split):
    assert split_element(name) == split
