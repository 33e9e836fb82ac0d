"""Field definitions and the command line's field syntax; no simulator needed."""

import warnings

import pytest

from corvane import Field, FieldError, FieldWarning, parse_fields, split_element, split_range
from corvane.fields import check_size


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
    # Read on every frame: a suffix right after the name, the options after it.
    ("sim/flightmodel/forces/g_nrml@frame", Field("sim/flightmodel/forces/g_nrml", frame=True)),
    ("N[1]@frame:eps=0.01:peak=abs", Field("N[1]", eps=0.01, peak=3, frame=True)),
    (" sim/a @FRAME : hz = 5", Field("sim/a", hz=5, frame=True)),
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
    # Element indices that the plug-in would silently read as element 0.
    ("N[-1]", "is negative"),
    ("N[x]", "is not a number"),
    ("N[]", "is missing"),
    ("N[1.5]", "is not a number"),
    ("N[ 7]", "is not a number"),
    ("N[99999999999]", "too large"),
    ("N[0:8]", "is a range of several fields"),
    ("[4]", "needs a dataref name"),
    ('sim/"a"', "cannot read"),
    ("sim/a@fast", "unknown suffix '@fast': the only one is @frame"),
    ("sim/a@", "unknown suffix '@'"),
    ("sim/a@frame:eps=0@frame", "goes right after the name"),
    ("sim/a:eps=0@frame", "goes right after the name"),
    ("@frame", "needs a dataref name"),
    ("N[0:2]@frame", "is a range of several fields"),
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
    f = Field("sim/b[2]", eps=0.5, frame=True)
    assert f.text() == "sim/b[2]@frame:eps=0.5" and Field.parse(f.text()) == f


@pytest.mark.parametrize("name, split", [
    # The plug-in's own reading of an element suffix.
    ("N[3]", ("N", 3)), ("N[2][5]", ("N[2]", 5)), ("N[]", ("N", 0)), ("N[x]", ("N", 0)),
    ("N[ 7]", ("N", 7)), ("N[-2]", ("N", -2)), ("N[3x]", ("N", 3)), ("N[3] ", ("N[3] ", None)),
    ("N]", ("N]", None)), ("N", ("N", None)),
])
def test_split_element(name, split):
    assert split_element(name) == split


@pytest.mark.parametrize("text, names", [
    ("N[0:3]", ["N[0]", "N[1]", "N[2]"]),
    ("N[2:4]:hz=5:peak=max", ["N[2]", "N[3]"]),
    ("N[7:8]", ["N[7]"]),
    ("N[3]", ["N[3]"]),
    ("sim/a:hz=5", ["sim/a"]),
    ("N[0:256]", [f"N[{i}]" for i in range(256)]),
    ("N[0:3]@frame:eps=0", ["N[0]", "N[1]", "N[2]"]),
])
def test_ranges_expand_to_one_field_per_element_with_the_same_settings(text, names):
    fields = parse_fields(text)
    assert [f.name for f in fields] == names
    assert len({(f.type, f.hz, f.eps, f.peak, f.frame) for f in fields}) == 1
    assert all(f.frame for f in fields) is ("@frame" in text)


def test_range_settings_and_split():
    assert parse_fields("N[2:4]:hz=5:peak=max")[1] == Field("N[3]", hz=5, peak=1)
    assert split_range("N[0:8]") == ("N", 0, 8) and split_range("N[3]") is None


@pytest.mark.parametrize("text, message", [
    ("N[3:3]", "is empty"),
    ("N[5:2]", "is empty"),
    ("N[-1:4]", "a range is written [A:B]"),
    ("N[0:x]", "a range is written [A:B]"),
    ("N[0:4:2]", "a range is written [A:B]"),
    ("N[0:300]", "at most 256"),
    ("N[0:4]:hz", "key=value"),
])
def test_bad_ranges_are_refused(text, message):
    with pytest.raises(FieldError, match=message.replace("[", r"\[").replace("]", r"\]")):
        parse_fields(text)


@pytest.mark.parametrize("name, size, ok", [
    ("N[7]", 8, True), ("N[8]", 8, False), ("N[100]", 8, False), ("N[0]", 1, True),
    ("N[1]", 1, False), ("N[9]", None, True), ("N", 8, True),
])
def test_an_index_past_a_known_size_is_refused(name, size, ok):
    if ok:
        check_size(name, size)
    else:
        with pytest.raises(FieldError, match="past its end"):
            check_size(name, size)


@pytest.mark.parametrize("hz, used", [(20, 20.0), (20.5, 20.0), (50, 20.0), (1000, 20.0)])
def test_hz_above_20_is_clamped_with_a_warning(hz, used):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        f = Field("sim/a", hz=hz)
        fields = parse_fields(f"N[0:4]:hz={hz}")
    assert f.hz == used and all(x.hz == used for x in fields)
    messages = [str(w.message) for w in caught if issubclass(w.category, FieldWarning)]
    if hz > 20:
        # One warning for the field and one for the whole range, not one per element.
        assert len(messages) == 2 and "at most 20 times a second" in messages[0]
    else:
        assert messages == []
    # hz means nothing to a field read on every frame: clamped without a word.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert parse_fields(f"N[0:4]@frame:hz={hz}")[0].hz == used
    assert not [w for w in caught if issubclass(w.category, FieldWarning)]
