// The 20 Hz flight-loop tick: the one place where client requests meet the simulator.
// Each tick applies a newly sent configuration, takes the next bounded step of a listing and
// of a profile, then runs one sampling pass and hands its samples to the session thread.
#include "diagnostics/disc.h"
#include "diagnostics/prof.h"
#include "events/events.h"
#include "plugin/dataref.h"
#include "plugin/plugin.h"
#include "protocol/protocol.h"
#include "telemetry/fields.h"
#include "telemetry/tel_store.h"
#include "transport/transport.h"
#include "util/fmt.h"
#include "util/prefault.h"

namespace {
constexpr int32_t TICK_SAMPLES_MAX = 640;
constexpr int32_t CFGACK_CAP = 32768;
constexpr size_t DISC_FILTER_CAP = 256;

// A full table yields a value and a peak per field: the pass never runs out of room.
static_assert(TICK_SAMPLES_MAX >= 2 * FIELDS_MAX, "a sampling pass must fit its output");
static_assert(TICK_SAMPLES_MAX <= TEL_STORE_CAP, "a pass must fit the frame store");
// Each field's object, with an element count of ten digits, stays below 80 bytes.
static_assert(CFGACK_CAP > 30 + FIELDS_MAX * 80, "a cfgack for a full table fits");

struct tick_state {
    field_def defs[CONFIG_FIELDS_MAX];
    char commands[CONFIG_COMMANDS_MAX][NAME_CAP];
    int32_t ids[FIELDS_MAX];
    int32_t types[FIELDS_MAX];
    int32_t avail[FIELDS_MAX];
    int32_t sizes[FIELDS_MAX];
    char cfgack[CFGACK_CAP];
    char filter[DISC_FILTER_CAP];
    tel_sample samples[TICK_SAMPLES_MAX];
};
} // namespace

static tick_state tk;

void tick_prepare() {
    prefault(&tk, sizeof tk);
    fields_prepare();
    prof_prepare();
    disc_prepare();
}

static void tick_apply_config(int32_t field_count, int32_t command_count) {
    fields_clear();
    for (int32_t i = 0; i < field_count; ++i) {
        const field_def &d = tk.defs[i];
        (void)fields_add(d.name, d.type, d.hz, d.eps, d.peak, FIELDS_BASE_RATE_HZ);
    }
    fields_resolve(dr_find, dr_types);
    events_unsubscribe_all();
    for (int32_t i = 0; i < command_count; ++i) events_subscribe_command(tk.commands[i], plugin_epoch_source());

    int32_t m = fields_count();
    for (int32_t i = 0; i < m; ++i) {
        tk.ids[i] = i;
        tk.types[i] = fields_type(i);
        tk.avail[i] = fields_avail(i);
        // Lets a client tell an element past the end, which reads 0, from a real 0.
        tk.sizes[i] = fields_array_size(i, dr_array_size);
    }
    int len = proto_build_cfgack_sizes(tk.cfgack, sizeof tk.cfgack, tk.ids, tk.types, tk.avail, tk.sizes, m);
    if (len > 0) transport_post_cfgack(tk.cfgack, len);
    tel_request_keyframe();

    char line[64];
    fmt_writer w;
    fmt_begin(&w, line, sizeof line);
    fmt_str(&w, "Corvane: config applied (");
    fmt_int(&w, m);
    fmt_str(&w, " fields)\n");
    if (fmt_end(&w) > 0) plugin_log(line);
}

float flight_loop_tick(float since_call, float since_loop, int counter, void *refcon) {
    (void)since_call;
    (void)since_loop;
    (void)counter;
    (void)refcon;

    int32_t command_count = 0;
    int32_t field_count = transport_take_config(tk.defs, CONFIG_FIELDS_MAX, tk.commands, CONFIG_COMMANDS_MAX,
                                                &command_count);
    if (field_count >= 0) tick_apply_config(field_count, command_count);

    // Whether this tick queued anything for the client; then the session thread is woken to
    // send it now instead of at the end of its receive poll.
    bool queued = false;
    // Listings and profiles are spread over ticks: each tick does a bounded step of them.
    if (disc_take_request(tk.filter, sizeof tk.filter) == 1) disc_start(tk.filter);
    if (disc_step() != 0) queued = true;

    int32_t iterations = 0;
    if (prof_take_request(&iterations) == 1) prof_start(iterations);
    if (prof_step(dr_read) != 0) queued = true;

    int32_t keyframe = tel_take_keyframe_request();
    fields_set_text_reader(dr_read_bytes);
    int32_t n = fields_sample(dr_read, keyframe, tk.samples, TICK_SAMPLES_MAX);
    if (n > 0 || keyframe != 0) {
        tel_publish_texts(tk.samples, n, keyframe, fields_text);
        queued = true;
    }
    if (queued) transport_wake();
    return CORVANE_TICK_S;
}
