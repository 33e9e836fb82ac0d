// Every line the plug-in sends and every request it recognises.
//
// Sections:
//   [escaping]     json_escape
//   [search]       bounded substring search and locale-free number reading
//   [session]      hello, error, auth
//   [config]       fields and commands of a config request, cfgack
//   [telemetry]    tel
//   [events]       evt and the kind names, ident
//   [diagnostics]  discover and disc, profile and prof
//
// Builders write through the bounded writer of util/fmt.h, so a message is either whole or
// refused, and every number reads the same whatever locale the simulator set.
#include "protocol/protocol.h"

#include <cstring>

#include "util/assert.h"
#include "util/fmt.h"
#include "util/text.h"

// Capacities of the escaped strings inside messages, each with its NUL.
constexpr size_t ERROR_CODE_CAP = 128;
constexpr size_t ERROR_MSG_CAP = 512;
constexpr size_t EVT_TEXT_CAP = 256;
constexpr size_t IDENT_TEXT_CAP = 512;
constexpr size_t DISC_NAME_CAP = 256;
constexpr int32_t PROFILE_DEFAULT_COUNT = 200;

// ---- [escaping] ------------------------------------------------------------------------

int json_escape(const char *src, size_t cap, char *out) {
    if (out == nullptr || cap == 0) return 0;
    size_t n = 0;
    if (src != nullptr) {
        for (const char *s = src; *s != '\0'; ++s) {
            // Tested before every byte, dropped ones too, so the room for an escape pair is
            // always kept and the text never ends in half of one.
            if (n + 2 >= cap) break;
            const unsigned char b = static_cast<unsigned char>(*s);
            if (b == '"' || b == '\\') {
                out[n++] = '\\';
                out[n++] = *s;
            } else if (b >= 0x20) {
                out[n++] = *s;
            }
        }
    }
    out[n] = '\0';
    return static_cast<int>(n);
}

// ---- [search] --------------------------------------------------------------------------

// First occurrence of needle lying wholly within [p, end), or null.
static const char *proto_find(const char *p, const char *end, const char *needle) {
    const size_t len = std::strlen(needle);
    if (len == 0) return p;
    for (; p < end && static_cast<size_t>(end - p) >= len; ++p) {
        p = static_cast<const char *>(std::memchr(p, needle[0], static_cast<size_t>(end - p)));
        if (p == nullptr || static_cast<size_t>(end - p) < len) return nullptr;
        if (std::memcmp(p, needle, len) == 0) return p;
    }
    return nullptr;
}

// The string value of a quoted key: from the key to the next colon, from there to the next
// double quote, and up to the double quote after it. Written cut to cap - 1; empty when any
// part is missing. Escapes are not interpreted: the first quote ends the value.
static void proto_quoted_value(const char *line, const char *key, char *out, size_t cap) {
    const char *k = std::strstr(line, key);
    if (k == nullptr) return;
    const char *colon = std::strchr(k, ':');
    if (colon == nullptr) return;
    const char *open = std::strchr(colon, '"');
    if (open == nullptr) return;
    const char *close = std::strchr(open + 1, '"');
    if (close == nullptr) return;
    text_copy_n(out, cap, open + 1, static_cast<size_t>(close - open - 1));
}

// A missing buffer takes no bytes, so the builder refuses the message instead of writing.
static void proto_begin(fmt_writer *w, char *buf, size_t cap) {
    fmt_begin(w, buf, buf != nullptr ? cap : 0);
}

// ---- [session] -------------------------------------------------------------------------

int proto_build_hello(char *buf, size_t cap, int32_t proto, const char *plugin_version,
                      const char *build_id, const char *xplane_version, const char *arch) {
    fmt_writer w;
    proto_begin(&w, buf, cap);
    fmt_str(&w, "{\"t\":\"hello\",\"proto\":");
    fmt_int(&w, proto);
    fmt_str(&w, ",\"plugin_version\":\"");
    fmt_str(&w, plugin_version);
    fmt_str(&w, "\",\"build_id\":\"");
    fmt_str(&w, build_id);
    fmt_str(&w, "\",\"xplane_version\":\"");
    fmt_str(&w, xplane_version);
    fmt_str(&w, "\",\"arch\":\"");
    fmt_str(&w, arch);
    fmt_str(&w, "\"}\n");
    return fmt_end(&w);
}

int proto_build_error(char *buf, size_t cap, const char *code, const char *msg) {
    char escaped[ERROR_MSG_CAP];
    fmt_writer w;
    proto_begin(&w, buf, cap);
    fmt_str(&w, "{\"t\":\"error\",\"code\":\"");
    json_escape(code, ERROR_CODE_CAP, escaped);
    fmt_str(&w, escaped);
    fmt_str(&w, "\",\"msg\":\"");
    json_escape(msg, ERROR_MSG_CAP, escaped);
    fmt_str(&w, escaped);
    fmt_str(&w, "\"}\n");
    return fmt_end(&w);
}

int proto_parse_auth(const char *line, char *token, size_t token_cap) {
    text_copy(token, token_cap, "");
    if (line == nullptr || std::strstr(line, "\"auth\"") == nullptr) return 0;
    proto_quoted_value(line, "\"token\"", token, token_cap);
    return 1;
}

// 1 when the line has the key with the value 1 (spaces around the colon allowed).
static int proto_flag_is_one(const char *line, const char *quoted_key) {
    if (line == nullptr) return 0;
    const char *key = std::strstr(line, quoted_key);
    if (key == nullptr) return 0;
    const char *p = key + std::strlen(quoted_key);
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != ':') return 0;
    ++p;
    while (*p == ' ' || *p == '\t') ++p;
    return *p == '1' ? 1 : 0;
}

int proto_auth_wants_ack(const char *line) { return proto_flag_is_one(line, "\"ack\""); }

int proto_config_wants_compact(const char *line) { return proto_flag_is_one(line, "\"compact\""); }

int proto_auth_wants_deflate(const char *line) { return proto_flag_is_one(line, "\"deflate\""); }

int proto_config_wants_stamps(const char *line) { return proto_flag_is_one(line, "\"stamps\""); }

// ---- [config] --------------------------------------------------------------------------

int32_t proto_parse_fields(const char *line, field_def *defs, int32_t cap) {
    if (line == nullptr) return -1;
    const char *p = std::strstr(line, "\"fields\"");
    if (p == nullptr) return -1;
    int32_t count = 0;
    while (count < cap && defs != nullptr) {
        const char *key = std::strstr(p, "\"name\"");
        if (key == nullptr) break;
        const char *colon = std::strchr(key, ':');
        if (colon == nullptr) break;
        const char *open = std::strchr(colon, '"');
        if (open == nullptr) break;
        const char *close = std::strchr(open + 1, '"');
        if (close == nullptr) break;

        field_def *d = &defs[count];
        text_copy_n(d->name, sizeof d->name, open + 1, static_cast<size_t>(close - open - 1));
        const char *object_end = std::strchr(close, '}');
        if (object_end == nullptr) object_end = close + std::strlen(close);

        // Keys count only inside this object, between the name and its '}'; searching no
        // further keeps a line of many fields linear.
        const char *v = proto_find(close, object_end, "\"type\":");
        d->type = v != nullptr ? text_atoi(v + 7) : 2;
        v = proto_find(close, object_end, "\"hz\":");
        d->hz = v != nullptr ? text_atof(v + 5) : 20.0;
        v = proto_find(close, object_end, "\"eps\":");
        d->eps = v != nullptr ? text_atof(v + 6) : 0.0;
        v = proto_find(close, object_end, "\"peak\":");
        d->peak = v != nullptr ? text_atoi(v + 7) : 0;
        v = proto_find(close, object_end, "\"frame\":");
        d->frame = v != nullptr && text_atoi(v + 8) == 1 ? 1 : 0;

        ++count;
        p = object_end;
    }
    return count;
}

int32_t proto_parse_commands(const char *line, char (*names)[NAME_CAP], int32_t cap) {
    if (line == nullptr || names == nullptr) return 0;
    const char *key = std::strstr(line, "\"commands\"");
    if (key == nullptr) return 0;
    const char *open = std::strchr(key, '[');
    if (open == nullptr) return 0;
    const char *array_end = std::strchr(open, ']');
    if (array_end == nullptr) array_end = open + std::strlen(open);
    const char *p = open;
    int32_t count = 0;
    while (count < cap) {
        const char *q = std::strchr(p, '"');
        if (q == nullptr || q >= array_end) break;
        const char *e = std::strchr(q + 1, '"');
        if (e == nullptr || e > array_end) break;
        text_copy_n(names[count], NAME_CAP, q + 1, static_cast<size_t>(e - q - 1));
        ++count;
        p = e + 1;
    }
    return count;
}

int proto_build_cfgack(char *buf, size_t cap, const int32_t *ids, const int32_t *types,
                       const int32_t *avail, int32_t count) {
    return proto_build_cfgack_sizes(buf, cap, ids, types, avail, nullptr, count);
}

int proto_build_cfgack_sizes(char *buf, size_t cap, const int32_t *ids, const int32_t *types,
                             const int32_t *avail, const int32_t *sizes, int32_t count) {
    CORVANE_ASSERT(count <= 0 || (ids != nullptr && types != nullptr && avail != nullptr));
    fmt_writer w;
    proto_begin(&w, buf, cap);
    fmt_str(&w, "{\"t\":\"cfgack\",\"fields\":[");
    if (!fmt_fits(&w)) return -1;
    for (int32_t i = 0; i < count; ++i) {
        fmt_str(&w, i == 0 ? "{\"id\":" : ",{\"id\":");
        fmt_int(&w, ids[i]);
        fmt_str(&w, ",\"type\":");
        fmt_int(&w, types[i]);
        fmt_str(&w, ",\"avail\":");
        fmt_int(&w, avail[i]);
        if (sizes != nullptr && sizes[i] >= 0) {
            fmt_str(&w, ",\"n\":");
            fmt_int(&w, sizes[i]);
        }
        fmt_char(&w, '}');
        if (!fmt_fits(&w)) return -1;
    }
    fmt_str(&w, "]}\n");
    return fmt_end(&w);
}

// ---- [telemetry] -----------------------------------------------------------------------

int proto_build_tel(char *buf, size_t cap, int32_t kf, int32_t epoch, const tel_sample *samples,
                    int32_t n) {
    return proto_build_tel_texts(buf, cap, kf, epoch, samples, n, nullptr);
}

// The simulator's type codes of a float and a float array.
constexpr int32_t PROTO_TYPE_FLOAT = 2;
constexpr int32_t PROTO_TYPE_FLOAT_ARRAY = 8;

int proto_build_tel_texts(char *buf, size_t cap, int32_t kf, int32_t epoch, const tel_sample *samples,
                          int32_t n, const char (*texts)[TEXT_CAP], int compact, const proto_stamp *stamp) {
    CORVANE_ASSERT(n <= 0 || samples != nullptr);
    fmt_writer w;
    proto_begin(&w, buf, cap);
    fmt_str(&w, "{\"t\":\"tel\",\"kf\":");
    fmt_int(&w, kf != 0 ? 1 : 0);
    fmt_str(&w, ",\"ep\":");
    fmt_int(&w, epoch);
    if (stamp != nullptr) {
        fmt_str(&w, ",\"st\":");
        fmt_g17(&w, stamp->st);
        fmt_str(&w, ",\"pass\":");
        fmt_int(&w, stamp->pass);
    }
    fmt_str(&w, ",\"v\":{");
    if (!fmt_fits(&w)) return -1;
    int32_t written = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t id = samples[i].id;
        if (id >= TEXT_ID_OFFSET && id < TEXT_ID_OFFSET + PEAK_ID_OFFSET) {
            const double slot = samples[i].value;
            if (texts == nullptr || !(slot >= 0.0 && slot < TEXT_FIELDS_MAX)) continue;
            // Escaping can double every byte; the room for that is counted per text report.
            char escaped[2 * TEXT_CAP];
            json_escape(texts[static_cast<int32_t>(slot)], sizeof escaped, escaped);
            fmt_str(&w, written++ == 0 ? "\"" : ",\"");
            fmt_int(&w, id - TEXT_ID_OFFSET);
            fmt_str(&w, "\":\"");
            fmt_str(&w, escaped);
            fmt_str(&w, "\"");
        } else {
            fmt_str(&w, written++ == 0 ? "\"" : ",\"");
            fmt_int(&w, id);
            fmt_str(&w, "\":");
            if (compact == 0) {
                fmt_g17(&w, samples[i].value);
            } else if (samples[i].type == PROTO_TYPE_FLOAT || samples[i].type == PROTO_TYPE_FLOAT_ARRAY) {
                // The value came from a float, so the float's shortest text reads back to it.
                fmt_shortest_float(&w, static_cast<float>(samples[i].value));
            } else {
                fmt_shortest(&w, samples[i].value);
            }
        }
        if (!fmt_fits(&w)) return -1;
    }
    fmt_str(&w, "}}\n");
    return fmt_end(&w);
}

// ---- [events] --------------------------------------------------------------------------

int proto_build_evt(char *buf, size_t cap, const char *kind, int32_t epoch, const char *text, int32_t acf,
                    const double *st) {
    fmt_writer w;
    proto_begin(&w, buf, cap);
    fmt_str(&w, "{\"t\":\"evt\",\"kind\":\"");
    fmt_str(&w, kind);
    fmt_str(&w, "\",\"epoch\":");
    fmt_int(&w, epoch);
    if (acf >= 0) {
        fmt_str(&w, ",\"acf\":");
        fmt_int(&w, acf);
    }
    if (st != nullptr && *st >= 0.0) {
        fmt_str(&w, ",\"st\":");
        fmt_g17(&w, *st);
    }
    if (!fmt_fits(&w)) return -1;
    if (text != nullptr && text[0] != '\0') {
        char escaped[EVT_TEXT_CAP];
        json_escape(text, sizeof escaped, escaped);
        fmt_str(&w, ",\"s\":\"");
        fmt_str(&w, escaped);
        fmt_char(&w, '"');
        if (!fmt_fits(&w)) return -1;
    }
    fmt_str(&w, "}\n");
    return fmt_end(&w);
}

const char *proto_event_kind_name(int32_t kind) {
    switch (kind) {
    case EVENT_PLANE_LOADED: return "plane_loaded";
    case EVENT_LIVERY_LOADED: return "livery_loaded";
    case EVENT_CRASHED: return "crashed";
    case EVENT_UNLOADED: return "unloaded";
    default: return "command";
    }
}

int proto_build_ident(char *buf, size_t cap, int32_t epoch, const char *icao, const char *descrip,
                      const char *livery, const char *ui_name, const char *rel, const char *build) {
    const char *const keys[] = {",\"icao\":\"",    ",\"descrip\":\"", ",\"livery\":\"",
                                ",\"ui_name\":\"", ",\"rel\":\"",     ",\"build\":\""};
    const char *const texts[] = {icao, descrip, livery, ui_name, rel, build};
    static_assert(sizeof keys / sizeof keys[0] == sizeof texts / sizeof texts[0], "one key per text");
    // One escape buffer serves the six texts in turn: each is written out before the next.
    char escaped[IDENT_TEXT_CAP];
    fmt_writer w;
    proto_begin(&w, buf, cap);
    fmt_str(&w, "{\"t\":\"ident\",\"epoch\":");
    fmt_int(&w, epoch);
    for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
        fmt_str(&w, keys[i]);
        json_escape(texts[i], sizeof escaped, escaped);
        fmt_str(&w, escaped);
        fmt_char(&w, '"');
    }
    fmt_str(&w, "}\n");
    return fmt_end(&w);
}

// ---- [diagnostics] ---------------------------------------------------------------------

int proto_parse_discover(const char *line, char *filter, size_t cap) {
    text_copy(filter, cap, "");
    if (line == nullptr || std::strstr(line, "\"discover\"") == nullptr) return 0;
    proto_quoted_value(line, "\"filter\"", filter, cap);
    return 1;
}

// An entry at its longest without a description: separator, {"n":"...","ty":N,"w":N} with
// the longest escaped name and two numbers of 11 characters, and ,"u":"..." with the longest
// escaped units. What is left of PROTO_DISC_ENTRY_MAX after ,"d":"" is the least room a
// description ever gets.
constexpr size_t DISC_ENTRY_MAX = static_cast<size_t>(PROTO_DISC_ENTRY_MAX);
constexpr size_t DISC_ENTRY_BARE_MAX = 1 + 19 + (DISC_NAME_CAP - 1) + 2 * 11;
constexpr size_t DISC_UNITS_PART_MAX = 7 + (static_cast<size_t>(DISC_UNITS_CAP) - 1);
constexpr size_t DISC_DESCRIPTION_PART_BARE = 7;
static_assert(DISC_ENTRY_MAX >= DISC_ENTRY_BARE_MAX + DISC_UNITS_PART_MAX + DISC_DESCRIPTION_PART_BARE + 128,
              "a description keeps at least 128 bytes beside the longest name and units");

// The bytes json_escape would write for src with room enough.
static size_t proto_escaped_len(const char *src) {
    size_t n = 0;
    for (const char *s = src; *s != '\0'; ++s) {
        const unsigned char b = static_cast<unsigned char>(*s);
        n += (b == '"' || b == '\\') ? 2 : (b >= 0x20 ? 1 : 0);
    }
    return n;
}

// json_escape into cap bytes; when that cuts the text, the cut also drops a UTF-8 character
// whose bytes it would split, so a cut description still decodes as UTF-8 where the file did.
static size_t proto_escape_whole_chars(const char *src, size_t cap, char *out) {
    size_t n = static_cast<size_t>(json_escape(src, cap, out));
    if (n == 0 || proto_escaped_len(src) <= n) return n;
    size_t start = n - 1; // the first byte of the last character kept
    while (start > 0 && (static_cast<unsigned char>(out[start]) & 0xC0u) == 0x80u) --start;
    const unsigned char lead = static_cast<unsigned char>(out[start]);
    const size_t want = lead >= 0xF0u ? 4 : lead >= 0xE0u ? 3 : lead >= 0xC0u ? 2 : 1;
    if (n - start < want) n = start;
    out[n] = '\0';
    return n;
}

int proto_build_disc(char *buf, size_t cap, int32_t more, const disc_entry *entries, int32_t n,
                     const disc_note *notes) {
    char escaped[DISC_DESCRIPTION_CAP];
    static_assert(sizeof escaped >= DISC_NAME_CAP && sizeof escaped >= DISC_UNITS_CAP, "one buffer escapes every text");
    CORVANE_ASSERT(n <= 0 || entries != nullptr);
    fmt_writer w;
    proto_begin(&w, buf, cap);
    fmt_str(&w, "{\"t\":\"disc\",\"more\":");
    fmt_int(&w, more != 0 ? 1 : 0);
    fmt_str(&w, ",\"refs\":[");
    if (!fmt_fits(&w)) return -1;
    for (int32_t i = 0; i < n; ++i) {
        const size_t entry_start = w.len;
        json_escape(entries[i].name, DISC_NAME_CAP, escaped);
        fmt_str(&w, i == 0 ? "{\"n\":\"" : ",{\"n\":\"");
        fmt_str(&w, escaped);
        fmt_str(&w, "\",\"ty\":");
        fmt_int(&w, entries[i].type);
        fmt_str(&w, ",\"w\":");
        fmt_int(&w, entries[i].writable);
        if (notes != nullptr && json_escape(notes[i].units, DISC_UNITS_CAP, escaped) > 0) {
            fmt_str(&w, ",\"u\":\"");
            fmt_str(&w, escaped);
            fmt_char(&w, '"');
        }
        if (notes != nullptr) {
            // What the entry has left for its description, after ,"d":"" and the closing brace.
            const size_t used = w.len - entry_start + DISC_DESCRIPTION_PART_BARE + 1;
            const size_t room = used < DISC_ENTRY_MAX ? DISC_ENTRY_MAX - used : 0;
            const size_t room_cap = room + 1 < sizeof escaped ? room + 1 : sizeof escaped;
            if (proto_escape_whole_chars(notes[i].description, room_cap, escaped) > 0) {
                fmt_str(&w, ",\"d\":\"");
                fmt_str(&w, escaped);
                fmt_char(&w, '"');
            }
        }
        fmt_char(&w, '}');
        CORVANE_ASSERT(w.len - entry_start <= DISC_ENTRY_MAX && "a disc entry stays within its size");
        if (!fmt_fits(&w)) return -1;
    }
    fmt_str(&w, "]}\n");
    return fmt_end(&w);
}

int proto_parse_profile(const char *line, int32_t *count) {
    int32_t n = PROFILE_DEFAULT_COUNT;
    int taken = 0;
    if (line != nullptr && std::strstr(line, "\"profile\"") != nullptr) {
        taken = 1;
        const char *key = std::strstr(line, "\"n\"");
        const char *colon = key != nullptr ? std::strchr(key, ':') : nullptr;
        if (colon != nullptr) n = text_atoi(colon + 1);
        if (n < 1) n = 1;
    }
    if (count != nullptr) *count = n;
    return taken;
}

int proto_build_prof(char *buf, size_t cap, const prof_result *results, int32_t n) {
    CORVANE_ASSERT(n <= 0 || results != nullptr);
    fmt_writer w;
    proto_begin(&w, buf, cap);
    fmt_str(&w, "{\"t\":\"prof\",\"r\":[");
    if (!fmt_fits(&w)) return -1;
    for (int32_t i = 0; i < n; ++i) {
        fmt_str(&w, i == 0 ? "{\"id\":" : ",{\"id\":");
        fmt_int(&w, results[i].id);
        fmt_str(&w, ",\"ns\":");
        fmt_f2(&w, results[i].ns);
        fmt_char(&w, '}');
        if (!fmt_fits(&w)) return -1;
    }
    fmt_str(&w, "]}\n");
    return fmt_end(&w);
}
