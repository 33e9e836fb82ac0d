// Replay of a recorded flight through the stand-in simulator (see replay.h).
//
// The time rules, which stand for what the recording can tell of the recorded simulator:
// - A tel line's "st" is the recorded simulator's time at the plug-in's sampling pass that
//   read its values, and "pass" that pass's number. Passes are due every twentieth of a
//   second and run on the first frame after that, so a little late, by up to a frame (more
//   when the simulator stalled). st - pass/20 shows by how much: its least value in a run of
//   passes is the time of pass 0. A line's time is when its pass was due, relative to the
//   first tel line's; the replay's own passes are due at the same times, so each finds the
//   values the recorded one read, however late either ran. A line with st and no pass, or
//   whose passes came one a frame (frame fields), is timed by st.
// - A recording made without stamps has only "time", when the client received the line; that
//   is used instead. A line without st in a recording that has stamps (sent before the
//   configuration asked for them) is placed by its received time next to the nearest stamped
//   tel line.
// - Values change only on frames, between two of the plug-in's flight loops, as the
//   simulator's datarefs do: on the first frame at or after their time.
// - An event's st is the time of the last pass before the event: it happened after that pass
//   and before the next one. The replay raises it halfway, a fortieth of a second after that
//   pass was due.
// - Events the recording holds before its first tel line were queued by the plug-in before
//   the recorder connected: the flight's start. The replay raises them as its flight starts.
// - Before its first recorded time a dataref holds its first recorded value: the recording
//   says nothing of earlier, and the stand-in's own motion would not fit it.
//
// Sections: [json] [recording] [timeline] [datarefs] [clock]
#include "replay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <string_view>

#include "simhost.h"

namespace {

// The plug-in samples 20 times a second (the protocol's "pass").
constexpr double RP_PASS_S = 0.05;
// Where between two passes an event stamped with the first of them is raised.
constexpr double RP_EVENT_AFTER_PASS_S = RP_PASS_S / 2.0;
// How late a pass may run before the plug-in lets the passes it missed go and starts its
// twentieths afresh: a larger jump of st - pass/20 starts a new run of passes.
constexpr double RP_PASS_LAG_MAX_S = 0.25;
// A value counts as due this much before its time, as the simulator counts a flight loop due:
// a frame that falls a hair before a pass's time must not miss the value that pass reads.
constexpr double RP_DUE_SLACK_S = 0.001;
// A looped recording lasts at least this long a round, so that a recording of one line
// does not load the aircraft on every frame.
constexpr double RP_LOOP_MIN_S = 1.0;
// Nesting a recording's lines never need; deeper input is refused, not followed.
constexpr int RP_JSON_DEPTH_MAX = 32;

// =====================================================================================
// [json] a small reader for one line of JSON
// =====================================================================================

struct rp_json {
    enum kind_t : uint8_t { NUL, BOOLEAN, NUMBER, STRING, ARRAY, OBJECT };
    kind_t kind = NUL;
    bool boolean = false;
    double number = 0.0;
    std::string text;
    std::vector<rp_json> items;         // ARRAY, and OBJECT's values
    std::vector<std::string> keys;      // OBJECT's keys, one per item

    // The member named key (the last one when the line repeats it), or null.
    const rp_json *get(std::string_view key) const {
        for (size_t i = keys.size(); i > 0; --i)
            if (keys[i - 1] == key) return &items[i - 1];
        return nullptr;
    }
};

struct rp_parser {
    std::string_view s;
    size_t pos = 0;
    int depth = 0;
    const char *error = nullptr;

    bool fail(const char *why) {
        if (error == nullptr) error = why;
        return false;
    }
    void skip_space() {
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) ++pos;
    }
    bool take(std::string_view word) {
        if (s.substr(pos, word.size()) != word) return false;
        pos += word.size();
        return true;
    }
};

void rp_put_utf8(std::string *out, uint32_t c) {
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool rp_hex4(rp_parser &p, uint32_t *out) {
    if (p.pos + 4 > p.s.size()) return p.fail("a \\u escape needs four hex digits");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = p.s[p.pos++];
        v <<= 4;
        if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
        else return p.fail("a \\u escape needs four hex digits");
    }
    *out = v;
    return true;
}

// A string after its opening quote; escapes become UTF-8 (a lone surrogate becomes U+FFFD).
bool rp_parse_string(rp_parser &p, std::string *out) {
    out->clear();
    while (true) {
        if (p.pos >= p.s.size()) return p.fail("a string is not closed");
        const char c = p.s[p.pos++];
        if (c == '"') return true;
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        if (p.pos >= p.s.size()) return p.fail("a string is not closed");
        const char e = p.s[p.pos++];
        switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
            uint32_t c1 = 0;
            if (!rp_hex4(p, &c1)) return false;
            if (c1 >= 0xD800 && c1 <= 0xDBFF && p.s.substr(p.pos, 2) == "\\u") {
                const size_t back = p.pos;
                p.pos += 2;
                uint32_t c2 = 0;
                if (!rp_hex4(p, &c2)) return false;
                if (c2 >= 0xDC00 && c2 <= 0xDFFF) {
                    rp_put_utf8(out, 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00));
                    break;
                }
                p.pos = back;
            }
            rp_put_utf8(out, c1 >= 0xD800 && c1 <= 0xDFFF ? 0xFFFD : c1);
            break;
        }
        default: return p.fail("a string holds an unknown escape");
        }
    }
}

// A JSON number, or the words NaN, Infinity and -Infinity that Python writes for floats
// that JSON has no number for.
bool rp_parse_number(rp_parser &p, double *out) {
    if (p.take("NaN")) {
        *out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (p.take("Infinity")) {
        *out = std::numeric_limits<double>::infinity();
        return true;
    }
    if (p.take("-Infinity")) {
        *out = -std::numeric_limits<double>::infinity();
        return true;
    }
    const size_t begin = p.pos;
    auto digits = [&p]() {
        const size_t from = p.pos;
        while (p.pos < p.s.size() && p.s[p.pos] >= '0' && p.s[p.pos] <= '9') ++p.pos;
        return p.pos - from;
    };
    if (p.pos < p.s.size() && p.s[p.pos] == '-') ++p.pos;
    if (p.pos < p.s.size() && p.s[p.pos] == '0') ++p.pos;
    else if (digits() == 0) return p.fail("not a JSON value");
    if (p.pos < p.s.size() && p.s[p.pos] == '.') {
        ++p.pos;
        if (digits() == 0) return p.fail("a number has no digits after its point");
    }
    if (p.pos < p.s.size() && (p.s[p.pos] == 'e' || p.s[p.pos] == 'E')) {
        ++p.pos;
        if (p.pos < p.s.size() && (p.s[p.pos] == '+' || p.s[p.pos] == '-')) ++p.pos;
        if (digits() == 0) return p.fail("a number has no digits in its exponent");
    }
    // strtod in the C locale the program keeps: out-of-range numbers become inf or 0.
    const std::string token(p.s.substr(begin, p.pos - begin));
    *out = std::strtod(token.c_str(), nullptr);
    return true;
}

bool rp_parse_value(rp_parser &p, rp_json *out) {
    p.skip_space();
    if (p.pos >= p.s.size()) return p.fail("the line ends where a value should be");
    const char c = p.s[p.pos];
    if (c == '{' || c == '[') {
        if (++p.depth > RP_JSON_DEPTH_MAX) return p.fail("nested too deeply");
        ++p.pos;
        const bool object = c == '{';
        out->kind = object ? rp_json::OBJECT : rp_json::ARRAY;
        p.skip_space();
        if (p.pos < p.s.size() && p.s[p.pos] == (object ? '}' : ']')) {
            ++p.pos;
            --p.depth;
            return true;
        }
        while (true) {
            if (object) {
                p.skip_space();
                if (p.pos >= p.s.size() || p.s[p.pos] != '"') return p.fail("an object's key is not a string");
                ++p.pos;
                std::string key;
                if (!rp_parse_string(p, &key)) return false;
                p.skip_space();
                if (p.pos >= p.s.size() || p.s[p.pos] != ':') return p.fail("a key is not followed by ':'");
                ++p.pos;
                out->keys.push_back(std::move(key));
            }
            out->items.emplace_back();
            if (!rp_parse_value(p, &out->items.back())) return false;
            p.skip_space();
            if (p.pos < p.s.size() && p.s[p.pos] == ',') {
                ++p.pos;
                continue;
            }
            if (p.pos < p.s.size() && p.s[p.pos] == (object ? '}' : ']')) {
                ++p.pos;
                --p.depth;
                return true;
            }
            return p.fail(object ? "an object is not closed" : "an array is not closed");
        }
    }
    if (c == '"') {
        ++p.pos;
        out->kind = rp_json::STRING;
        return rp_parse_string(p, &out->text);
    }
    if (p.take("true") || p.take("false")) {
        out->kind = rp_json::BOOLEAN;
        out->boolean = p.s[p.pos - 4] == 't';
        return true;
    }
    if (p.take("null")) {
        out->kind = rp_json::NUL;
        return true;
    }
    out->kind = rp_json::NUMBER;
    return rp_parse_number(p, &out->number);
}

bool rp_parse_line(std::string_view line, rp_json *out, const char **error) {
    rp_parser p;
    p.s = line;
    if (!rp_parse_value(p, out)) {
        *error = p.error;
        return false;
    }
    p.skip_space();
    if (p.pos != p.s.size()) {
        *error = "more follows the JSON value";
        return false;
    }
    return true;
}

// =====================================================================================
// [recording] what the lines say, as read
// =====================================================================================

// A tel or evt line's times.
struct rp_stamp {
    int line;
    bool tel;
    bool has_st, has_time, has_pass;
    double st, time, pass;
    double rt; // the line's time on the recording's timeline (see the rules at the top)
};

// One value of one tel line.
struct rp_value {
    int32_t stamp;  // index into rp.stamps
    int32_t key;    // index into rp.keys
    bool is_text;
    double number;
    int32_t text;   // index into rp.texts
};

struct rp_event_line {
    int32_t stamp;
    int kind;
    int acf;
    int epoch; // -1 when the line has none
    std::string text;
    int32_t identity = -1; // plane_loaded: index into rp.identities
};

struct rp_ident_line {
    int line;
    int epoch; // -1 when the line has none
    replay_identity id;
};

// How a value goes into its dataref.
enum rp_mode : uint8_t { RP_DOUBLE, RP_FLOAT, RP_INT, RP_FLOAT_AT, RP_INT_AT, RP_BYTES, RP_SKIP };

// A change of a dataref at a time of the replay, ready to apply.
struct rp_change {
    double rel_s; // seconds after the start, on the recording's timeline
    double at_s;  // seconds after the round's start, on the replay's clock
    XPLMDataRef ref;
    int32_t index;
    rp_mode mode;
    double number;
    int32_t text;
    int32_t target; // the key, so that each key's first value can be found
};

struct rp_timed_event {
    double rel_s, at_s;
    replay_event event;
};

struct rp_state {
    std::string path;
    std::vector<rp_stamp> stamps;
    std::vector<rp_value> values;
    std::vector<rp_event_line> event_lines;
    std::vector<rp_ident_line> ident_lines;
    std::vector<std::string> keys;
    std::map<std::string, int32_t> key_index;
    std::vector<std::string> texts;
    int first_tel_line = 0; // 0: none
    bool stamped = false;
    double origin = 0.0;

    std::vector<replay_identity> identities;
    std::vector<rp_change> changes;        // by time, then by line
    std::vector<size_t> first_changes;     // each key's first change, an index into changes
    std::vector<replay_event> start_events; // the flight's start
    std::vector<rp_timed_event> events;    // by time, then by line
    size_t datarefs_made = 0, datarefs_known = 0;

    // The clock.
    bool started = false;
    bool loop = false;
    bool ended = false;
    double speed = 1.0, round_start_s = 0.0, round_s = 0.0;
    size_t change_next = 0, event_next = 0;
};

rp_state &rp() {
    static rp_state s;
    return s;
}

std::string rp_line_error(int line, const std::string &why) {
    return rp().path + ": line " + std::to_string(line) + ": " + why;
}

int32_t rp_key(const std::string &name) {
    rp_state &s = rp();
    auto it = s.key_index.find(name);
    if (it != s.key_index.end()) return it->second;
    const int32_t k = static_cast<int32_t>(s.keys.size());
    s.keys.push_back(name);
    s.key_index.emplace(name, k);
    return k;
}

bool rp_number_member(const rp_json &obj, const char *key, bool *present, double *out, std::string *why) {
    const rp_json *v = obj.get(key);
    *present = v != nullptr;
    if (v == nullptr) return true;
    if (v->kind != rp_json::NUMBER || !std::isfinite(v->number)) {
        *why = std::string("\"") + key + "\" is not a number";
        return false;
    }
    *out = v->number;
    return true;
}

bool rp_text_member(const rp_json &obj, const char *key, std::string *out, std::string *why) {
    const rp_json *v = obj.get(key);
    if (v == nullptr) return true;
    if (v->kind != rp_json::STRING) {
        *why = std::string("\"") + key + "\" is not a string";
        return false;
    }
    *out = v->text;
    return true;
}

bool rp_int_member(const rp_json &obj, const char *key, int fallback, int *out, std::string *why) {
    bool present = false;
    double v = 0.0;
    if (!rp_number_member(obj, key, &present, &v, why)) return false;
    if (!present) {
        *out = fallback;
        return true;
    }
    if (v != std::floor(v) || std::fabs(v) > 2147483647.0) {
        *why = std::string("\"") + key + "\" is not a whole number";
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

// The times every tel and evt line carries: "st" or "time", or both.
bool rp_read_stamp(const rp_json &obj, int line, bool tel, int32_t *index, std::string *why) {
    rp_stamp st{line, tel, false, false, false, 0.0, 0.0, 0.0, 0.0};
    if (!rp_number_member(obj, "st", &st.has_st, &st.st, why)) return false;
    if (!rp_number_member(obj, "pass", &st.has_pass, &st.pass, why)) return false;
    st.has_pass = st.has_pass && st.has_st && tel;
    if (!rp_number_member(obj, "time", &st.has_time, &st.time, why)) return false;
    if (!st.has_st && !st.has_time) {
        *why = "the line has neither \"st\" nor \"time\"";
        return false;
    }
    rp().stamps.push_back(st);
    *index = static_cast<int32_t>(rp().stamps.size() - 1);
    return true;
}

bool rp_read_tel(const rp_json &obj, int line, std::string *why) {
    rp_state &s = rp();
    int32_t stamp = 0;
    if (!rp_read_stamp(obj, line, true, &stamp, why)) return false;
    if (s.first_tel_line == 0) s.first_tel_line = line;
    const rp_json *values = obj.get("values");
    if (values == nullptr) return true;
    if (values->kind != rp_json::OBJECT) {
        *why = "\"values\" is not an object";
        return false;
    }
    for (size_t i = 0; i < values->keys.size(); ++i) {
        const std::string &name = values->keys[i];
        const rp_json &v = values->items[i];
        // "#3": a field the recorder could not name; nothing to put it in.
        if (name.empty() || name[0] == '#') continue;
        rp_value rv{stamp, rp_key(name), false, 0.0, -1};
        if (v.kind == rp_json::NUMBER) {
            rv.number = v.number;
        } else if (v.kind == rp_json::STRING) {
            rv.is_text = true;
            rv.text = static_cast<int32_t>(s.texts.size());
            s.texts.push_back(v.text);
        } else {
            *why = name + ": the value is neither a number nor a string";
            return false;
        }
        s.values.push_back(rv);
    }
    return true;
}

bool rp_read_evt(const rp_json &obj, int line, std::string *why) {
    std::string kind;
    if (!rp_text_member(obj, "kind", &kind, why)) return false;
    if (obj.get("kind") == nullptr) {
        *why = "an evt line without \"kind\"";
        return false;
    }
    rp_event_line e;
    if (!rp_read_stamp(obj, line, false, &e.stamp, why)) return false;
    if (!rp_int_member(obj, "acf", 0, &e.acf, why) || !rp_int_member(obj, "epoch", -1, &e.epoch, why) ||
        !rp_text_member(obj, "s", &e.text, why))
        return false;
    const struct {
        const char *name;
        int kind;
    } kinds[] = {{"plane_loaded", REPLAY_PLANE_LOADED},
                 {"livery_loaded", REPLAY_LIVERY_LOADED},
                 {"crashed", REPLAY_CRASHED},
                 {"unloaded", REPLAY_UNLOADED},
                 {"command", REPLAY_COMMAND}};
    e.kind = 0;
    for (const auto &k : kinds)
        if (kind == k.name) e.kind = k.kind;
    // An event of a kind this stand-in does not know: skipped like an unknown line.
    if (e.kind == 0) {
        rp().stamps.pop_back();
        return true;
    }
    if (e.kind == REPLAY_COMMAND && e.text.empty()) {
        *why = "a command event without the command's name (\"s\")";
        return false;
    }
    rp().event_lines.push_back(e);
    return true;
}

bool rp_read_ident(const rp_json &obj, int line, std::string *why) {
    rp_ident_line id;
    id.line = line;
    if (!rp_int_member(obj, "epoch", -1, &id.epoch, why) || !rp_text_member(obj, "icao", &id.id.icao, why) ||
        !rp_text_member(obj, "descrip", &id.id.descrip, why) || !rp_text_member(obj, "livery", &id.id.livery, why) ||
        !rp_text_member(obj, "ui_name", &id.id.ui_name, why) || !rp_text_member(obj, "rel", &id.id.rel, why))
        return false;
    rp().ident_lines.push_back(id);
    return true;
}

// =====================================================================================
// [timeline] each line's time, the start and the order
// =====================================================================================

// The time each stamped tel line's pass was due: st less the pass's lateness, which is
// st - pass/20 above its least value in the run of passes (a re-enable starts the count again,
// a long stall the twentieths). Events take the due time of their pass, found the same way.
// A run whose passes do not keep to the twentieths (one a frame, while the configuration has
// frame fields) keeps its times as stamped.
void rp_place_due_times() {
    rp_state &s = rp();
    struct run {
        double zero, highest; // the least and the largest st - pass/20
    };
    std::vector<size_t> run_of(s.stamps.size(), SIZE_MAX);
    std::vector<run> runs;
    double last_pass = 0.0;
    for (size_t i = 0; i < s.stamps.size(); ++i) {
        const rp_stamp &st = s.stamps[i];
        if (!st.has_pass) continue;
        const double offset = st.st - st.pass * RP_PASS_S;
        if (runs.empty() || st.pass <= last_pass || offset - runs.back().zero > RP_PASS_LAG_MAX_S)
            runs.push_back({offset, offset});
        runs.back().zero = std::min(runs.back().zero, offset);
        runs.back().highest = std::max(runs.back().highest, offset);
        run_of[i] = runs.size() - 1;
        last_pass = st.pass;
    }
    auto on_twentieths = [&runs](size_t r) { return runs[r].highest - runs[r].zero <= RP_PASS_LAG_MAX_S; };
    size_t run = SIZE_MAX;
    for (size_t i = 0; i < s.stamps.size(); ++i) {
        rp_stamp &st = s.stamps[i];
        if (run_of[i] != SIZE_MAX) {
            run = run_of[i];
            if (on_twentieths(run)) st.rt = runs[run].zero + st.pass * RP_PASS_S;
        } else if (st.has_st && !st.tel && !runs.empty()) {
            // The run of the nearest tel line before, else the first one. A pass's lateness
            // lies between a hair below the least (read from other passes) and most of a
            // twentieth.
            const size_t r = run == SIZE_MAX ? 0 : run;
            if (!on_twentieths(r)) continue;
            const double index = std::floor((st.st - runs[r].zero) / RP_PASS_S + 0.25);
            st.rt = runs[r].zero + index * RP_PASS_S + RP_EVENT_AFTER_PASS_S;
        }
    }
}

// Gives every tel and evt line its time on the recording's timeline (the rules at the top).
void rp_place_lines() {
    rp_state &s = rp();
    for (rp_stamp &st : s.stamps) {
        s.stamped = s.stamped || st.has_st;
        st.rt = st.has_st ? st.st + (st.tel ? 0.0 : RP_EVENT_AFTER_PASS_S) : st.time;
    }
    rp_place_due_times();
    if (!s.stamped) return;
    std::vector<int32_t> refs; // stamped lines that also carry "time", tel lines preferred
    for (int round = 0; round < 2 && refs.empty(); ++round)
        for (size_t i = 0; i < s.stamps.size(); ++i)
            if (s.stamps[i].has_st && s.stamps[i].has_time && (round == 1 || s.stamps[i].tel))
                refs.push_back(static_cast<int32_t>(i));
    // Stamps without received times to tie them to leave the others at their received times.
    if (refs.empty()) return;
    size_t next_ref = 0;
    for (size_t i = 0; i < s.stamps.size(); ++i) {
        rp_stamp &st = s.stamps[i];
        while (next_ref < refs.size() && static_cast<size_t>(refs[next_ref]) < i) ++next_ref;
        if (st.has_st) continue;
        // The nearest stamped line before, else the first after, ties the two clocks.
        const rp_stamp &ref = s.stamps[static_cast<size_t>(next_ref > 0 ? refs[next_ref - 1] : refs[0])];
        st.rt = ref.rt + (st.time - ref.time);
    }
}

// The identity a plane_loaded event loads: the first ident line of its epoch; else the first
// ident line after it, else the last one before it; -1 when the recording has none.
int32_t rp_identity_for(int line, int epoch) {
    const std::vector<rp_ident_line> &ids = rp().ident_lines;
    if (epoch >= 0)
        for (size_t i = 0; i < ids.size(); ++i)
            if (ids[i].epoch == epoch) return static_cast<int32_t>(i);
    for (size_t i = 0; i < ids.size(); ++i)
        if (ids[i].line > line) return static_cast<int32_t>(i);
    return ids.empty() ? -1 : static_cast<int32_t>(ids.size() - 1);
}

replay_event rp_event_of(const rp_event_line &e) {
    const rp_state &s = rp();
    replay_event ev;
    ev.kind = e.kind;
    ev.acf = e.acf;
    ev.text = e.text;
    if (e.identity >= 0) ev.identity = &s.identities[static_cast<size_t>(e.identity)];
    if (e.kind == REPLAY_COMMAND) ev.command = XPLMFindCommand(e.text.c_str());
    return ev;
}

// =====================================================================================
// [datarefs] names to datarefs, values to changes
// =====================================================================================

// A name ending in an element suffix reads that element, as the plug-in takes it: the suffix
// starts at the last '[', and its number is read like atoi, a negative one as 0.
void rp_split_key(const std::string &key, std::string *base, int *index) {
    *index = -1;
    *base = key;
    const size_t open = key.rfind('[');
    if (key.size() < 2 || key.back() != ']' || open == std::string::npos || open == 0) return;
    *base = key.substr(0, open);
    const long n = std::strtol(key.c_str() + open + 1, nullptr, 10);
    *index = n < 0 ? 0 : static_cast<int>(std::min(n, 1L << 24));
}

// The words Python's client writes for floats that JSON has no number for.
bool rp_number_word(const std::string &text, double *out) {
    const double inf = std::numeric_limits<double>::infinity();
    if (text == "nan" || text == "-nan" || text == "NaN") *out = std::numeric_limits<double>::quiet_NaN();
    else if (text == "inf" || text == "+inf" || text == "Infinity") *out = inf;
    else if (text == "-inf" || text == "-Infinity") *out = -inf;
    else return false;
    return true;
}

constexpr int RP_NUMBER_TYPES = xplmType_Int | xplmType_Float | xplmType_Double;
constexpr int RP_ARRAY_TYPES = xplmType_FloatArray | xplmType_IntArray;

// What the recording holds under one dataref name, over all its keys.
struct rp_base {
    std::vector<int32_t> keys;
    int number_line = 0, text_line = 0, element_line = 0; // the first line of each; 0: none
    std::string text_example;
    int max_index = -1;
};

// How one key's values go in, given the dataref's types; RP_SKIP with *why set when they
// cannot.
rp_mode rp_mode_for(int types, int index, bool text, std::string *why) {
    if (text) {
        if (types & xplmType_Data) return RP_BYTES;
        *why = "the simulator's dataref of this name holds numbers, but the recording holds text";
        return RP_SKIP;
    }
    if (index >= 0 && (types & RP_ARRAY_TYPES)) return (types & xplmType_FloatArray) ? RP_FLOAT_AT : RP_INT_AT;
    if (index >= 0 && (types & RP_NUMBER_TYPES)) {
        *why = "the simulator's dataref of this name is no array, but the recording holds an element of it";
        return RP_SKIP;
    }
    if (index < 0 && (types & xplmType_Double)) return RP_DOUBLE;
    if (index < 0 && (types & xplmType_Float)) return RP_FLOAT;
    if (index < 0 && (types & xplmType_Int)) return RP_INT;
    // A plain name on an array reads its element 0, as the plug-in reads it.
    if (index < 0 && (types & RP_ARRAY_TYPES)) return (types & xplmType_FloatArray) ? RP_FLOAT_AT : RP_INT_AT;
    *why = "the simulator's dataref of this name holds text, but the recording holds a number";
    return RP_SKIP;
}

void rp_apply(const rp_change &c) {
    const rp_state &s = rp();
    switch (c.mode) {
    case RP_DOUBLE: simhost_dataref_set_double(c.ref, c.number); break;
    case RP_FLOAT: simhost_dataref_set_float(c.ref, static_cast<float>(c.number)); break;
    case RP_INT: {
        // Saturated, as the simulator's int datarefs cannot hold more.
        const double v = std::isnan(c.number) ? 0.0 : std::clamp(c.number, -2147483648.0, 2147483647.0);
        simhost_dataref_set_int(c.ref, static_cast<int>(v));
        break;
    }
    case RP_FLOAT_AT: simhost_dataref_set_float_at(c.ref, c.index, static_cast<float>(c.number)); break;
    case RP_INT_AT: {
        const double v = std::isnan(c.number) ? 0.0 : std::clamp(c.number, -2147483648.0, 2147483647.0);
        simhost_dataref_set_int_at(c.ref, c.index, static_cast<int>(v));
        break;
    }
    case RP_BYTES: {
        const std::string &t = s.texts[static_cast<size_t>(c.text)];
        simhost_dataref_set_bytes(c.ref, t.data(), static_cast<int>(t.size()));
        break;
    }
    case RP_SKIP: break;
    }
}

// =====================================================================================
// [clock] rounds, frames and what is due
// =====================================================================================

void rp_begin_round(std::vector<replay_event> *events) {
    rp_state &s = rp();
    for (size_t i : s.first_changes) rp_apply(s.changes[i]);
    s.change_next = 0;
    s.event_next = 0;
    s.ended = false;
    events->insert(events->end(), s.start_events.begin(), s.start_events.end());
}

void rp_due(double t, std::vector<replay_event> *events) {
    rp_state &s = rp();
    while (s.change_next < s.changes.size() && s.changes[s.change_next].at_s - RP_DUE_SLACK_S <= t)
        rp_apply(s.changes[s.change_next++]);
    while (s.event_next < s.events.size() && s.events[s.event_next].at_s <= t)
        events->push_back(s.events[s.event_next++].event);
}

} // namespace

bool replay_load(const std::string &path, std::string *error) {
    rp_state &s = rp();
    s = rp_state{};
    s.path = path;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot be read";
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        rp_json obj;
        const char *bad = nullptr;
        if (!rp_parse_line(line, &obj, &bad)) {
            *error = rp_line_error(number, std::string("not a line of JSON: ") + bad);
            return false;
        }
        const rp_json *t = obj.kind == rp_json::OBJECT ? obj.get("t") : nullptr;
        if (t == nullptr || t->kind != rp_json::STRING) {
            *error = rp_line_error(number, "not a recorded line (a JSON object with \"t\")");
            return false;
        }
        std::string why;
        bool ok = true;
        if (t->text == "tel") ok = rp_read_tel(obj, number, &why);
        else if (t->text == "evt") ok = rp_read_evt(obj, number, &why);
        else if (t->text == "ident") ok = rp_read_ident(obj, number, &why);
        // Lines of other kinds carry nothing to replay.
        if (!ok) {
            *error = rp_line_error(number, why);
            return false;
        }
    }
    if (in.bad()) {
        *error = path + ": cannot be read";
        return false;
    }
    if (s.stamps.empty()) {
        *error = path + ": holds no tel or evt lines to replay (" + std::to_string(number) + " lines)";
        return false;
    }
    rp_place_lines();
    // The start of the flight: the first tel line, else the first event.
    s.origin = s.stamps[0].rt;
    for (const rp_stamp &st : s.stamps)
        if (st.tel) {
            s.origin = st.rt;
            break;
        }
    for (const rp_ident_line &id : s.ident_lines) s.identities.push_back(id.id);
    for (rp_event_line &e : s.event_lines) {
        if (e.kind == REPLAY_PLANE_LOADED) e.identity = rp_identity_for(s.stamps[static_cast<size_t>(e.stamp)].line, e.epoch);
    }
    return true;
}

bool replay_register(std::vector<replay_pin> *pins, std::string *error) {
    rp_state &s = rp();
    // Every key's dataref name and what the recording holds under it.
    std::map<std::string, rp_base> bases;
    std::vector<std::string> key_base(s.keys.size());
    std::vector<int> key_index(s.keys.size());
    for (size_t k = 0; k < s.keys.size(); ++k) {
        rp_split_key(s.keys[k], &key_base[k], &key_index[k]);
        rp_base &b = bases[key_base[k]];
        b.keys.push_back(static_cast<int32_t>(k));
        b.max_index = std::max(b.max_index, key_index[k]);
    }
    for (const rp_value &v : s.values) {
        const size_t k = static_cast<size_t>(v.key);
        const int line = s.stamps[static_cast<size_t>(v.stamp)].line;
        rp_base &b = bases[key_base[k]];
        double word = 0.0;
        if (!v.is_text && b.number_line == 0) b.number_line = line;
        if (v.is_text && b.text_line == 0 && !rp_number_word(s.texts[static_cast<size_t>(v.text)], &word)) {
            b.text_line = line;
            b.text_example = s.texts[static_cast<size_t>(v.text)];
        }
        if (key_index[k] >= 0 && b.element_line == 0) b.element_line = line;
    }
    // Each name's dataref: the stand-in's own, else one made for the recording.
    std::map<std::string, XPLMDataRef> refs;
    std::map<std::string, int> types_of;
    for (auto &[name, b] : bases) {
        XPLMDataRef ref = XPLMFindDataRef(name.c_str());
        int types = 0;
        if (ref != nullptr) {
            types = XPLMGetDataRefTypes(ref);
            s.datarefs_known++;
        } else {
            if (b.text_line != 0 && (b.number_line != 0 || b.element_line != 0)) {
                *error = rp_line_error(std::max(b.text_line, std::max(b.number_line, b.element_line)),
                                       name + ": holds both numbers and text");
                return false;
            }
            if (b.element_line != 0) types = xplmType_FloatArray;
            else if (b.number_line != 0) types = xplmType_Float | xplmType_Double;
            else types = xplmType_Data;
            ref = simhost_dataref_add(name.c_str(), types, 0);
            if (types == xplmType_FloatArray) {
                const std::vector<float> zeros(static_cast<size_t>(b.max_index + 1), 0.0f);
                simhost_dataref_set_floats(ref, zeros.data(), static_cast<int>(zeros.size()));
            }
            s.datarefs_made++;
        }
        refs[name] = ref;
        types_of[name] = types;
    }
    // Each value as a change of its dataref.
    std::vector<bool> pinned(s.keys.size(), false);
    s.changes.reserve(s.values.size());
    for (const rp_value &v : s.values) {
        const size_t k = static_cast<size_t>(v.key);
        const std::string &name = key_base[k];
        const int types = types_of[name];
        const int line = s.stamps[static_cast<size_t>(v.stamp)].line;
        rp_change c{};
        c.rel_s = s.stamps[static_cast<size_t>(v.stamp)].rt - s.origin;
        c.ref = refs[name];
        c.target = v.key;
        c.text = v.text;
        c.number = v.number;
        bool text = v.is_text;
        if (text && !(types & xplmType_Data) && rp_number_word(s.texts[static_cast<size_t>(v.text)], &c.number))
            text = false;
        std::string why;
        c.mode = rp_mode_for(types, key_index[k], text, &why);
        if (c.mode == RP_SKIP) {
            *error = rp_line_error(line, s.keys[k] + ": " + why);
            return false;
        }
        c.index = c.mode == RP_FLOAT_AT || c.mode == RP_INT_AT ? std::max(key_index[k], 0) : -1;
        // An element past the end of the stand-in's array read 0 in the simulator too: the
        // array keeps its size, as the simulator's do.
        if (c.index >= 0) {
            const int size = c.mode == RP_FLOAT_AT ? XPLMGetDatavf(c.ref, nullptr, 0, 0) : XPLMGetDatavi(c.ref, nullptr, 0, 0);
            if (c.index >= size) continue;
        }
        if (!pinned[k]) {
            pinned[k] = true;
            pins->push_back({c.ref, c.index});
        }
        s.changes.push_back(c);
    }
    std::stable_sort(s.changes.begin(), s.changes.end(),
                     [](const rp_change &a, const rp_change &b) { return a.rel_s < b.rel_s; });
    std::vector<bool> seen(s.keys.size(), false);
    for (size_t i = 0; i < s.changes.size(); ++i) {
        const size_t k = static_cast<size_t>(s.changes[i].target);
        if (!seen[k]) s.first_changes.push_back(i);
        seen[k] = true;
    }
    // Commands the stand-in does not have: another plug-in's, made now so that a client can
    // subscribe to them.
    for (const rp_event_line &e : s.event_lines)
        if (e.kind == REPLAY_COMMAND && XPLMFindCommand(e.text.c_str()) == nullptr) simhost_command_add(e.text.c_str());
    // The start of the flight, then the events in time order.
    bool loaded = false;
    for (const rp_event_line &e : s.event_lines) {
        if (s.first_tel_line == 0 || s.stamps[static_cast<size_t>(e.stamp)].line > s.first_tel_line) {
            rp_timed_event te;
            const rp_stamp &st = s.stamps[static_cast<size_t>(e.stamp)];
            te.rel_s = st.rt - s.origin;
            te.at_s = 0.0;
            te.event = rp_event_of(e);
            s.events.push_back(te);
            continue;
        }
        if (e.kind == REPLAY_PLANE_LOADED) loaded = true;
        s.start_events.push_back(rp_event_of(e));
    }
    if (!loaded) {
        // The stand-in's flight always starts with the user's aircraft loaded and its livery.
        replay_event plane, livery;
        plane.kind = REPLAY_PLANE_LOADED;
        plane.identity = s.identities.empty() ? nullptr : &s.identities[0];
        livery.kind = REPLAY_LIVERY_LOADED;
        livery.text = s.identities.empty() ? std::string() : s.identities[0].livery;
        livery.identity = plane.identity;
        s.start_events.insert(s.start_events.begin(), {plane, livery});
    }
    std::stable_sort(s.events.begin(), s.events.end(),
                     [](const rp_timed_event &a, const rp_timed_event &b) { return a.rel_s < b.rel_s; });
    return true;
}

void replay_start(double now_s, double speed, bool loop, std::vector<replay_event> *events) {
    rp_state &s = rp();
    s.speed = speed > 0.0 ? speed : 1.0;
    s.loop = loop;
    double last_s = 0.0;
    for (rp_change &c : s.changes) {
        c.at_s = c.rel_s / s.speed;
        last_s = std::max(last_s, c.rel_s);
    }
    for (rp_timed_event &e : s.events) {
        e.at_s = e.rel_s / s.speed;
        last_s = std::max(last_s, e.rel_s);
    }
    // A round ends a pass after the last line, so that the last values are seen before the
    // first ones come back.
    s.round_s = std::max((last_s + RP_PASS_S) / s.speed, RP_LOOP_MIN_S);
    // A whole number of passes, so that every round meets the plug-in's 20 Hz passes as the
    // first one did.
    s.round_s = std::ceil(s.round_s / RP_PASS_S - 1e-9) * RP_PASS_S;
    s.round_start_s = now_s;
    s.started = true;
    rp_begin_round(events);
    rp_due(0.0, events);
}

replay_status replay_frame(double now_s, std::vector<replay_event> *events) {
    rp_state &s = rp();
    if (!s.started) return REPLAY_RUNNING;
    if (s.loop && now_s - s.round_start_s >= s.round_s) {
        s.round_start_s += s.round_s;
        // A stall longer than a round starts the new round now rather than in the past.
        if (now_s - s.round_start_s >= s.round_s) s.round_start_s = now_s;
        rp_begin_round(events);
        rp_due(now_s - s.round_start_s, events);
        return REPLAY_STARTED_OVER;
    }
    rp_due(now_s - s.round_start_s, events);
    if (!s.ended && s.change_next == s.changes.size() && s.event_next == s.events.size()) {
        s.ended = true;
        if (!s.loop) return REPLAY_ENDED;
    }
    return REPLAY_RUNNING;
}

std::string replay_summary() {
    const rp_state &s = rp();
    double last_s = 0.0;
    for (const rp_change &c : s.changes) last_s = std::max(last_s, c.rel_s);
    for (const rp_timed_event &e : s.events) last_s = std::max(last_s, e.rel_s);
    char figures[96];
    std::snprintf(figures, sizeof figures, "%.3f s, at speed %g", last_s, s.speed);
    return s.path + ": " + std::to_string(s.changes.size()) + " values of " +
           std::to_string(s.datarefs_known + s.datarefs_made) + " datarefs (" + std::to_string(s.datarefs_made) +
           " not the stand-in's), " + std::to_string(s.start_events.size()) + " events at the start and " +
           std::to_string(s.events.size()) + " after it, over " + figures + ", timed by " +
           (s.stamped ? "the recorded simulator's time (st)" : "the times the lines were received (no st)") +
           (s.loop ? ", looping" : "");
}
