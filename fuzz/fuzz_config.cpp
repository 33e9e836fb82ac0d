// The configuration path on the stand-in simulator: a config line parsed into records, the
// field table built and looked up as the flight loop does, sampling passes over it, and the
// cfgack and tel lines built from what they produce. Every line built is whole or refused.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "events/events.h"
#include "fuzz_check.h"
#include "fuzz_standin.h"
#include "plugin/dataref.h"
#include "protocol/protocol.h"
#include "telemetry/fields.h"
#include "transport/transport.h"
#include "util/text.h"

namespace {
// A line as the session holds it: the input is cut to LINE_CAP - 1 bytes so the NUL always fits,
// and a 40000-byte input keeps its first 32767 bytes.
constexpr size_t LINE_CAP = 32768;
constexpr size_t MSG_CAP = 32768;
// Room for the samples one pass may give; the check after each pass bounds them to a value and a
// peak per field.
constexpr int32_t SAMPLES_MAX = 640;
constexpr int32_t PASSES = 6;


// Every buffer one run needs, kept in one object at namespace scope, so each input reuses the same
// storage; the arrays are sized by the parser's and the table's own capacities.
struct config_scratch {
    char line[LINE_CAP];
    field_def defs[CONFIG_FIELDS_MAX];
    char commands[CONFIG_COMMANDS_MAX][NAME_CAP];
    int32_t ids[CONFIG_FIELDS_MAX], types[CONFIG_FIELDS_MAX], avail[CONFIG_FIELDS_MAX];
    tel_sample samples[SAMPLES_MAX];
    char texts[TEXT_FIELDS_MAX][TEXT_CAP];
    char msg[MSG_CAP];
};
config_scratch cs;
// Its address goes with each command subscription, and its value is the epoch stamped on every tel
// line built below.
const int32_t epoch = 3;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_standin_once();
    // A fuzzer's bytes carry no NUL of their own, so the copy is cut one short of the buffer and
    // terminated by hand.
    size_t n = size < LINE_CAP - 1 ? size : LINE_CAP - 1;
    std::memcpy(cs.line, data, n);
    cs.line[n] = '\0';

    int32_t field_count = proto_parse_fields(cs.line, cs.defs, CONFIG_FIELDS_MAX);
    // A line the parser does not take as a config request (-1) ends the run before the field table
    // or the subscriptions change.
    if (field_count < 0) return 0;
    int32_t command_count = proto_parse_commands(cs.line, cs.commands, CONFIG_COMMANDS_MAX);

    // Cleared first so the table holds only this input's fields; fields_add may still refuse some,
    // which the check on fields_count allows.
    fields_clear();
    for (int32_t i = 0; i < field_count; i++) {
        const field_def &d = cs.defs[i];
        (void)fields_add(d.name, d.type, d.hz, d.eps, d.peak, FIELDS_BASE_RATE_HZ);
    }
    fields_resolve(dr_find, dr_types);
    events_unsubscribe_all();
    for (int32_t i = 0; i < command_count; i++) events_subscribe_command(cs.commands[i], &epoch);

    const int32_t m = fields_count();
    fuzz_check(m >= 0 && m <= field_count, "the table holds at most the fields asked for");
    for (int32_t i = 0; i < m; i++) {
        // The ids sent back are the table positions 0 to m-1, each with the type and availability
        // the table reports for it.
        cs.ids[i] = i;
        cs.types[i] = fields_type(i);
        cs.avail[i] = fields_avail(i);
    }
    int len = proto_build_cfgack(cs.msg, MSG_CAP, cs.ids, cs.types, cs.avail, m);
    fuzz_check(len > 0, "a cfgack of every field fits its buffer");
    fuzz_check_line(cs.msg, len, MSG_CAP, "{\"t\":\"cfgack\",\"fields\":[", "cfgack");

    fields_set_text_reader(dr_read_bytes);
    for (int32_t pass = 0; pass < PASSES; pass++) {
        fuzz_standin_move(static_cast<uint32_t>(pass) + static_cast<uint32_t>(n));
        // With six passes, passes 0 and 5 are keyframes and passes 1 to 4 are not, so both kinds
        // of tel line are built.
        const int32_t keyframe = pass == 0 || pass == PASSES - 1;
        int32_t k = fields_sample(dr_read, keyframe, cs.samples, SAMPLES_MAX);
        fuzz_check(k >= 0 && k <= 2 * m, "at most a value and a peak per field");
        // Every text slot is copied, including those no field uses, so the builder always reads
        // terminated texts.
        for (int32_t slot = 0; slot < TEXT_FIELDS_MAX; slot++) text_copy(cs.texts[slot], TEXT_CAP, fields_text(slot));
        len = proto_build_tel_texts(cs.msg, MSG_CAP, keyframe, epoch, cs.samples, k, cs.texts);
        fuzz_check_line(cs.msg, len, MSG_CAP, "{\"t\":\"tel\",", "tel");
    }
    // Dropped so no subscription made for this input carries into the next one.
    events_unsubscribe_all();
    return 0;
}
