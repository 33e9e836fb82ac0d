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


// Lookups again of what was missing: retries this long after a configuration, an aircraft
// load or an enable, when another plug-in may have created datarefs and commands since.
constexpr double RELOOKUP_AFTER_S[] = {1.0, 2.0, 5.0, 10.0, 30.0};
constexpr int32_t RELOOKUP_RETRIES = sizeof RELOOKUP_AFTER_S / sizeof RELOOKUP_AFTER_S[0];
// Lookups a tick, so a sweep over a full table never holds a frame: a name lookup costs the
// simulator a few microseconds.
constexpr int32_t RELOOKUP_FIELDS_PER_TICK = 32;
constexpr int32_t RELOOKUP_COMMANDS_PER_TICK = 8;
// Lag beyond which the calls lost are let go instead of made up: a stall of the simulator
// (loading, a paused window) would otherwise be followed by a tick on every frame.
constexpr double TICK_LAG_MAX_S = 0.25;
// The shortest interval asked for: the simulator runs it on the next frame, never this one.
constexpr float TICK_INTERVAL_MIN_S = 0.001f;

struct relookup_state {
    double since_s;        // simulator seconds since the schedule started
    int32_t next;          // the retry of RELOOKUP_AFTER_S due next; RELOOKUP_RETRIES: none
    int32_t now;           // a sweep is asked for at the next tick
    int32_t sweeping;      // a sweep is under way
    int32_t field_cursor;  // where the sweep goes on in the field table
    int32_t command_cursor; // and in the command subscriptions
};

// Pages written ahead by the ticks that apply no configuration: the simulator has mapped them,
// but on some machines each page's first write still costs microseconds, which the first
// configuration would otherwise pay for every page it writes in one tick.
constexpr int32_t WARM_PAGES_PER_TICK = 8;

struct warm_state {
    size_t tk_at;     // where the tick's own storage goes on
    size_t posted_at;
    int32_t done;     // every table is written: nothing more to do for the process's life
};

// The cfgack the client was last sent, to tell whether a lookup changed anything.
struct posted_state {
    int32_t count;
    int32_t types[FIELDS_MAX];
    int32_t avail[FIELDS_MAX];
    int32_t sizes[FIELDS_MAX];
};
} // namespace

// While the table has frame fields the loop runs on every frame: each call is a frame pass,
// and the 20 Hz work runs on the calls its grid falls due, as the simulator would call a
// timed loop (on the first frame at or after its interval).
struct frame_state {
    int32_t every_frame; // the loop was last scheduled for every frame
    double since_s;      // time since the last 20 Hz call
    double due_s;        // the interval the 20 Hz grid asked for at its last call
};

static tick_state tk;
static frame_state fr;
static relookup_state rl = {0.0, RELOOKUP_RETRIES, 0, 0, 0, 0};
static posted_state posted;
static warm_state warm;
static double tick_lag_s;
// The simulator's time as the flight loop counts it (the sum of its elapsed times while the
// plug-in is enabled): never reset, so it only goes forward, pauses included.
static double tick_clock_s;
static int64_t tick_pass; // sampling passes since enable

double plugin_sim_time() { return tick_clock_s; }

void tick_prepare() {
    prefault(&tk, sizeof tk);
    prefault(&posted, sizeof posted);
    fields_prepare();
    prof_prepare();
    disc_prepare();
}

void tick_reset_schedule() {
    tick_lag_s = 0.0;
    tick_pass = 0;
    // The first call after an enable does the 20 Hz work, whatever the loop was doing before.
    fr.since_s = 0.0;
    fr.due_s = 0.0;
}

float tick_interval_after(double *lag_s, float since_call) {
    double lag = *lag_s + static_cast<double>(since_call) - static_cast<double>(CORVANE_TICK_S);
    // Far behind (a stall) or nonsense: start the grid again from this call.
    if (!(lag >= -static_cast<double>(CORVANE_TICK_S) && lag <= TICK_LAG_MAX_S)) lag = 0.0;
    *lag_s = lag;
    const double interval = static_cast<double>(CORVANE_TICK_S) - lag;
    return interval > static_cast<double>(TICK_INTERVAL_MIN_S) ? static_cast<float>(interval) : TICK_INTERVAL_MIN_S;
}

// Writes the next few pages that a configuration's tick writes (the tick's own storage, the
// field table, the frame store and the cfgack mailbox), each once.
static void tick_warm_step() {
    if (warm.done != 0) return;
    int32_t left = WARM_PAGES_PER_TICK;
    left -= prefault_write_step(&tk, sizeof tk, &warm.tk_at, left);
    left -= prefault_write_step(&posted, sizeof posted, &warm.posted_at, left);
    left -= fields_warm_step(left);
    left -= tel_warm_step(left);
    left -= transport_warm_step(left);
    if (left > 0) warm.done = 1;
}

// Fills the cfgack arrays from the field table; 1 when they differ from the last posted.
static int32_t tick_fill_cfgack_arrays() {
    int32_t m = fields_count();
    int32_t changed = m != posted.count ? 1 : 0;
    for (int32_t i = 0; i < m; ++i) {
        tk.ids[i] = i;
        tk.types[i] = fields_type(i);
        tk.avail[i] = fields_avail(i);
        // Lets a client tell an element past the end, which reads 0, from a real 0.
        tk.sizes[i] = fields_array_size(i, dr_array_size);
        if (changed == 0 && (tk.types[i] != posted.types[i] || tk.avail[i] != posted.avail[i] ||
                             tk.sizes[i] != posted.sizes[i]))
            changed = 1;
    }
    return changed;
}

static void tick_post_cfgack() {
    const int32_t m = fields_count();
    int len = proto_build_cfgack_sizes(tk.cfgack, sizeof tk.cfgack, tk.ids, tk.types, tk.avail, tk.sizes, m);
    if (len > 0) transport_post_cfgack(tk.cfgack, len);
    posted.count = m;
    for (int32_t i = 0; i < m; ++i) {
        posted.types[i] = tk.types[i];
        posted.avail[i] = tk.avail[i];
        posted.sizes[i] = tk.sizes[i];
    }
}

void tick_post_cfgack_if_changed() {
    // The same list as the configuration's own cfgack: clients take it as the new truth about
    // every field, and the keyframe requested with it carries the new fields' values.
    if (tick_fill_cfgack_arrays() == 0) return;
    tick_post_cfgack();
    tel_request_keyframe();
}

void tick_relookup_now() { rl.now = 1; }

void tick_relookup_schedule() {
    rl.since_s = 0.0;
    rl.next = 0;
    // The table or the subscriptions may have changed under a sweep: the next starts afresh.
    rl.sweeping = 0;
}

// One bounded step of looking again for what was missing. Returns 1 when something was
// queued for the client.
static int32_t tick_relookup_step(float since_call) {
    if (since_call > 0.0f) rl.since_s += static_cast<double>(since_call);
    if (rl.sweeping == 0) {
        int32_t due = rl.now;
        while (rl.next < RELOOKUP_RETRIES && rl.since_s >= RELOOKUP_AFTER_S[rl.next]) {
            due = 1;
            ++rl.next;
        }
        if (due == 0) return 0;
        rl.now = 0;
        rl.sweeping = 1;
        rl.field_cursor = 0;
        rl.command_cursor = 0;
    }
    const int32_t found = fields_resolve_missing(dr_find, dr_types, &rl.field_cursor, RELOOKUP_FIELDS_PER_TICK);
    (void)events_retry_commands(&rl.command_cursor, RELOOKUP_COMMANDS_PER_TICK);
    if (rl.field_cursor >= fields_count() && rl.command_cursor >= events_command_count()) rl.sweeping = 0;
    if (found == 0) return 0;
    tick_post_cfgack_if_changed();
    return 1;
}

static void tick_apply_config(int32_t field_count, int32_t command_count) {
    // A measurement of the old table would name its ids, which now mean other fields.
    prof_stop();
    fields_clear();
    for (int32_t i = 0; i < field_count; ++i) {
        const field_def &d = tk.defs[i];
        const int32_t id = fields_add(d.name, d.type, d.hz, d.eps, d.peak, FIELDS_BASE_RATE_HZ);
        if (d.frame == 1) (void)fields_set_frame(id);
    }
    fields_resolve(dr_find, dr_types);
    events_unsubscribe_all();
    for (int32_t i = 0; i < command_count; ++i) events_subscribe_command(tk.commands[i], plugin_epoch_source());

    int32_t m = fields_count();
    (void)tick_fill_cfgack_arrays();
    tick_post_cfgack();
    tel_request_keyframe();
    tick_relookup_schedule();

    char line[64];
    fmt_writer w;
    fmt_begin(&w, line, sizeof line);
    fmt_str(&w, "Corvane: config applied (");
    fmt_int(&w, m);
    fmt_str(&w, " fields)\n");
    if (fmt_end(&w) > 0) plugin_log(line);
}

// A frame with no 20 Hz work due: the frame pass alone, at once on the wire.
static float tick_frame_only() {
    const int32_t n = fields_sample_frame(tk.samples, TICK_SAMPLES_MAX);
    ++tick_pass;
    if (n > 0) {
        tel_set_stamp(tick_clock_s, tick_pass);
        tel_publish_texts(tk.samples, n, 0, fields_text);
        transport_wake();
    }
    return -1.0f;
}

float flight_loop_tick(float since_call, float since_loop, int counter, void *refcon) {
    (void)since_loop;
    (void)counter;
    (void)refcon;
    const bool sane = since_call > 0.0f && since_call < 1e6f;
    if (sane) tick_clock_s += static_cast<double>(since_call);
    events_set_sim_time(tick_clock_s);

    // The time the 20 Hz grid sees since its last call: this call's, or the frames' since then.
    float grid_elapsed = since_call;
    if (fr.every_frame != 0) {
        if (sane) fr.since_s += static_cast<double>(since_call);
        if (fr.since_s < fr.due_s) return tick_frame_only();
        grid_elapsed = static_cast<float>(fr.since_s);
        fr.since_s = 0.0;
    }

    int32_t command_count = 0;
    int32_t field_count = transport_take_config(tk.defs, CONFIG_FIELDS_MAX, tk.commands, CONFIG_COMMANDS_MAX,
                                                &command_count);
    if (field_count >= 0) {
        tick_apply_config(field_count, command_count);
    } else {
        tick_warm_step();
    }

    // Whether this tick queued anything for the client; then the session thread is woken to
    // send it now instead of at the end of its receive poll.
    bool queued = false;
    // Listings and profiles are spread over ticks: each tick does a bounded step of them.
    if (disc_take_request(tk.filter, sizeof tk.filter) == 1) disc_start(tk.filter);
    if (disc_step() != 0) queued = true;

    if (tick_relookup_step(grid_elapsed) != 0) queued = true;

    int32_t iterations = 0;
    if (prof_take_request(&iterations) == 1) prof_start(iterations);
    if (prof_step(dr_read) != 0) queued = true;

    int32_t keyframe = tel_take_keyframe_request();
    fields_set_text_reader(dr_read_bytes);
    int32_t n = fields_sample(dr_read, keyframe, tk.samples, TICK_SAMPLES_MAX);
    // A keyframe read every field, frame fields too; otherwise this frame's pass joins the
    // 20 Hz pass's records in one line.
    const bool every_frame = fields_frame_count() > 0;
    if (every_frame && keyframe == 0) n += fields_sample_frame(tk.samples + n, TICK_SAMPLES_MAX - n);
    ++tick_pass;
    if (n > 0 || keyframe != 0) {
        tel_set_stamp(tick_clock_s, tick_pass);
        tel_publish_texts(tk.samples, n, keyframe, fields_text);
        queued = true;
    }
    if (queued) transport_wake();
    const float interval = tick_interval_after(&tick_lag_s, grid_elapsed);
    fr.every_frame = every_frame ? 1 : 0;
    if (!every_frame) return interval;
    fr.due_s = static_cast<double>(interval);
    return -1.0f;
}
