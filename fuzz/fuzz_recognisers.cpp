// The request recognisers and json_escape on any line a client can send: every output stays
// within its capacity and is NUL-terminated, counts stay within their bounds, and escaped
// text reads back as a prefix of its source without control bytes, never ending in half an
// escape pair. The same bytes read as a line of the simulator's dataref list file give a
// name, units and description within their capacities, and a page of 64 entries with them is
// one disc line that fits the session's 32 KB.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "diagnostics/disc.h"
#include "diagnostics/disc_notes.h"
#include "fuzz_check.h"
#include "protocol/protocol.h"
#include "transport/transport.h"
#include "util/text.h"

namespace {
constexpr size_t LINE_CAP = 32768; // a line as the session holds it: 32767 bytes and a NUL

bool terminated(const char *s, size_t cap) { return std::memchr(s, '\0', cap) != nullptr; }

// out is json_escape's result for src at capacity cap, r its length.
void check_escaped(const char *src, size_t cap, const char *out, int r) {
    fuzz_check(r >= 0 && static_cast<size_t>(r) < cap && out[r] == '\0', "escape length within capacity");
    const char *s = src;
    for (int i = 0; i < r; i++) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        fuzz_check(c >= 0x20, "no control byte in escaped text");
        if (c == '\\' || c == '"') {
            fuzz_check(c == '\\' && i + 1 < r && (out[i + 1] == '"' || out[i + 1] == '\\'), "only whole escape pairs");
            c = static_cast<unsigned char>(out[++i]);
        }
        while (*s != '\0' && static_cast<unsigned char>(*s) < 0x20) ++s; // dropped control bytes
        fuzz_check(*s != '\0' && static_cast<unsigned char>(*s) == c, "escaped text reads back as a prefix of the source");
        ++s;
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static char line[LINE_CAP];
    size_t n = size < LINE_CAP - 1 ? size : LINE_CAP - 1;
    std::memcpy(line, data, n);
    line[n] = '\0';

    char token[128];
    int is_auth = proto_parse_auth(line, token, sizeof token);
    fuzz_check(is_auth == 0 || is_auth == 1, "auth result is 0 or 1");
    fuzz_check(terminated(token, sizeof token), "token terminated");
    fuzz_check(is_auth == 1 || token[0] == '\0', "no token outside an auth request");

    static field_def defs[CONFIG_FIELDS_MAX];
    int32_t fields = proto_parse_fields(line, defs, CONFIG_FIELDS_MAX);
    fuzz_check(fields >= -1 && fields <= CONFIG_FIELDS_MAX, "field count within capacity");
    for (int32_t i = 0; i < fields; i++) fuzz_check(terminated(defs[i].name, NAME_CAP), "field name terminated");
    fuzz_check((fields >= 0) == (std::strstr(line, "\"fields\"") != nullptr), "a config request is a line with \"fields\"");

    static char commands[CONFIG_COMMANDS_MAX][NAME_CAP];
    int32_t command_count = proto_parse_commands(line, commands, CONFIG_COMMANDS_MAX);
    fuzz_check(command_count >= 0 && command_count <= CONFIG_COMMANDS_MAX, "command count within capacity");
    for (int32_t i = 0; i < command_count; i++) fuzz_check(terminated(commands[i], NAME_CAP), "command name terminated");

    char filter[256];
    int is_discover = proto_parse_discover(line, filter, sizeof filter);
    fuzz_check(is_discover == 0 || is_discover == 1, "discover result is 0 or 1");
    fuzz_check(terminated(filter, sizeof filter), "filter terminated");

    int32_t count = 0;
    int is_profile = proto_parse_profile(line, &count);
    fuzz_check(is_profile == 0 || is_profile == 1, "profile result is 0 or 1");
    fuzz_check(count >= 1, "profile count at least 1");

    static char out[LINE_CAP];
    for (size_t cap : {size_t{1}, size_t{2}, size_t{3}, size_t{128}, size_t{256}, size_t{512}, LINE_CAP}) {
        check_escaped(line, cap, out, json_escape(line, cap, out));
    }

    static disc_entry entries[DISC_PAGE_MAX];
    static disc_note notes[DISC_PAGE_MAX];
    int listed = disc_notes_parse_line(line, entries[0].name, sizeof entries[0].name, &notes[0]);
    fuzz_check(listed == 0 || listed == 1, "list line result is 0 or 1");
    fuzz_check(terminated(entries[0].name, NAME_CAP) && terminated(notes[0].units, DISC_UNITS_CAP) &&
                   terminated(notes[0].description, DISC_DESCRIPTION_CAP),
               "list line texts terminated");
    fuzz_check(std::strchr(notes[0].units, '\t') == nullptr && std::strchr(notes[0].description, '\t') == nullptr,
               "units and description hold no tab");
    entries[0].type = -2147483647 - 1;
    entries[0].writable = -2147483647 - 1;
    for (int32_t i = 1; i < DISC_PAGE_MAX; i++) {
        entries[i] = entries[0];
        notes[i] = notes[0];
    }
    // The builder's own notes, the line's bytes as units and description, cut to capacity.
    text_copy(notes[1].units, sizeof notes[1].units, line);
    text_copy(notes[1].description, sizeof notes[1].description, line);
    int len = proto_build_disc(out, LINE_CAP, 1, entries, DISC_PAGE_MAX, notes);
    fuzz_check(len > 0, "a page of 64 entries with units and descriptions fits 32 KB");
    fuzz_check_line(out, len, LINE_CAP, "{\"t\":\"disc\",");
    return 0;
}
