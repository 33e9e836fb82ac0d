// The field table and its sampling pass: which datarefs the client asked for, how often
// each is read, when a value or a peak is worth sending, and what was last sent.
//
// Sections: [adding fields] [lookup and type reconciliation] [access by id] [sampling pass]
#include "telemetry/fields.h"

#include <cmath>
#include <cstring>

#include "util/assert.h"
#include "util/prefault.h"
#include "util/text.h"

namespace {

// Sampling settings and state of one field; the pass reads and writes only these and the
// per-id lookup results beside them.
struct field_state {
    int32_t id;         // position in the table, what the client sees
    int32_t type;       // type code the field is read with, reconciled on each lookup
    double eps;         // deadband: a value must move strictly more than this to be sent
    int32_t peak_mode;  // 0 none, 1 maximum, 2 minimum, 3 largest magnitude, else first
    int32_t divisor;    // due on every divisor-th pass, at least 1
    int32_t tick;       // passes since the field was added
    double last_value;  // value of the last emitted sample
    int32_t has_last;   // whether anything was emitted since the field was added
    double peak_value;  // peak of the current reporting window
    int32_t has_peak;   // whether a peak is held
    int32_t text_slot;  // slot of a byte-data field's text, -1 for numeric fields
};

struct fields_table {
    field_state state[FIELDS_MAX];
    char name[FIELDS_MAX][NAME_CAP];   // element suffix removed
    int32_t elem_index[FIELDS_MAX];    // -1 when the name had no suffix
    XPLMDataRef handle[FIELDS_MAX];    // null when not found or not looked up yet
    int32_t avail[FIELDS_MAX];         // 1 exactly when handle is non-null
    int32_t count;
    // Byte-data fields, in table order: the text each last emitted and its length. The
    // deadband of a text is "the bytes changed", so the whole text is kept, not a number.
    char text_last[TEXT_FIELDS_MAX][TEXT_CAP];
    int32_t text_len[TEXT_FIELDS_MAX];
    text_reader read_text;
};

} // namespace

static fields_table g_fields;

// The largest divisor the rule accepts is below 2^31 so that it fits an int32.
static constexpr double DIVISOR_LIMIT = 2147483648.0;

static int32_t fields_divisor(double hz, double base_rate) {
    // Rounds the ratio to the nearest whole pass count; nonsense rates (zero, negative,
    // NaN, or so slow the count overflows) fall back to sampling on every pass.
    const double passes = base_rate / hz + 0.5;
    if (std::isfinite(passes) && passes < DIVISOR_LIMIT && passes >= 1.0) {
        return static_cast<int32_t>(passes);
    }
    return 1;
}

static int32_t fields_in_range(int32_t id) { return id >= 0 && id < g_fields.count; }

static int32_t fields_reconcile(int32_t requested, int32_t offered) {
    // Data-byte fields and datarefs that say nothing about themselves keep the request;
    // otherwise an array request prefers the other array kind, then the best scalar.
    if (requested == xplmType_Data) return requested;
    if (offered == 0) return requested;
    if ((offered & requested) != 0) return requested;
    if (requested == xplmType_FloatArray && (offered & xplmType_IntArray) != 0) return xplmType_IntArray;
    if (requested == xplmType_IntArray && (offered & xplmType_FloatArray) != 0) return xplmType_FloatArray;
    if ((offered & xplmType_Double) != 0) return xplmType_Double;
    if ((offered & xplmType_Float) != 0) return xplmType_Float;
    if ((offered & xplmType_Int) != 0) return xplmType_Int;
    if ((offered & xplmType_FloatArray) != 0) return xplmType_FloatArray;
    if ((offered & xplmType_IntArray) != 0) return xplmType_IntArray;
    // A dataref that offers only bytes would read as nothing forever as a number: its
    // text is what there is to send.
    if ((offered & xplmType_Data) != 0) return xplmType_Data;
    return requested;
}

static int32_t fields_passes_deadband(const field_state *f, double value) {
    // Written so that any NaN in the difference or the threshold fails the test.
    if (f->has_last == 0) return 1;
    // NaN is how a dataref says it has no value: a gauge must hear when its value turns NaN
    // or comes back, whatever the threshold, or it would freeze on stale data. NaN to NaN is
    // no change.
    const bool was_nan = std::isnan(f->last_value);
    const bool is_nan = std::isnan(value);
    if (was_nan || is_nan) return was_nan != is_nan ? 1 : 0;
    return std::fabs(value - f->last_value) > f->eps ? 1 : 0;
}

static void fields_track_peak(field_state *f, double value) {
    if (f->has_peak == 0) {
        f->peak_value = value;
        f->has_peak = 1;
        return;
    }
    // Strict comparisons: an equal value, or a NaN on either side, keeps the held peak.
    switch (f->peak_mode) {
    case 1:
        if (value > f->peak_value) f->peak_value = value;
        break;
    case 2:
        if (value < f->peak_value) f->peak_value = value;
        break;
    case 3:
        if (std::fabs(value) > std::fabs(f->peak_value)) f->peak_value = value;
        break;
    default:
        break; // unknown modes report the first value of each window
    }
}

// ---- [adding fields] ----

void fields_clear() { g_fields.count = 0; }

void fields_prepare() { prefault(&g_fields, sizeof g_fields); }

int32_t fields_add(const char *name, int32_t type, double hz, double eps, int32_t peak, double base_rate) {
    if (g_fields.count >= FIELDS_MAX) return -1;
    const int32_t id = g_fields.count;
    if (name == nullptr) name = "";

    // An element suffix is a trailing "[...]"; the last '[' starts it, so "a[2][5]" names
    // element 5 of "a[2]". Anything after the ']' means the name has no suffix.
    const size_t len = std::strlen(name);
    const char *open = std::strrchr(name, '[');
    if (open != nullptr && len > 0 && name[len - 1] == ']') {
        g_fields.elem_index[id] = text_atoi(open + 1);
        text_copy_n(g_fields.name[id], NAME_CAP, name, static_cast<size_t>(open - name));
    } else {
        g_fields.elem_index[id] = -1;
        text_copy(g_fields.name[id], NAME_CAP, name);
    }

    field_state *f = &g_fields.state[id];
    f->id = id;
    f->type = type;
    f->eps = eps;
    f->peak_mode = peak;
    f->divisor = fields_divisor(hz, base_rate);
    f->tick = 0;
    f->last_value = 0.0;
    f->has_last = 0;
    f->peak_value = 0.0;
    f->has_peak = 0;
    f->text_slot = -1;

    g_fields.handle[id] = nullptr;
    g_fields.avail[id] = 0;
    g_fields.count = id + 1;
    return id;
}

// ---- [lookup and type reconciliation] ----

void fields_resolve(dataref_find_fn find, dataref_types_fn types) {
    CORVANE_ASSERT(find != nullptr && types != nullptr);
    int32_t text_count = 0;
    for (int32_t i = 0; i < g_fields.count; ++i) {
        field_state *f = &g_fields.state[i];
        f->text_slot = -1;
        XPLMDataRef handle = find(g_fields.name[i]);
        g_fields.handle[i] = handle;
        g_fields.avail[i] = handle != nullptr ? 1 : 0;
        if (handle == nullptr) continue;
        // Starts from the current type, not the client's original request: a type once
        // reconciled stays unless the dataref stops offering it.
        f->type = fields_reconcile(f->type, types(handle));
        if (f->type != xplmType_Data) continue;
        // Text buffers are fixed, and so is the room a tel line has for texts: the fields
        // beyond them are unavailable, which their cfgack says.
        if (text_count >= TEXT_FIELDS_MAX) {
            g_fields.handle[i] = nullptr;
            g_fields.avail[i] = 0;
            continue;
        }
        f->text_slot = text_count++;
    }
}

// ---- [access by id] ----

int32_t fields_count() { return g_fields.count; }

int32_t fields_type(int32_t id) { return fields_in_range(id) ? g_fields.state[id].type : 0; }

int32_t fields_avail(int32_t id) { return fields_in_range(id) ? g_fields.avail[id] : 0; }

int32_t fields_read_one(int32_t id, value_reader reader, double *out) {
    if (!fields_in_range(id) || g_fields.avail[id] == 0) return 0;
    CORVANE_ASSERT(reader != nullptr && out != nullptr);
    return reader(g_fields.handle[id], g_fields.state[id].type, g_fields.elem_index[id], out);
}

// ---- [sampling pass] ----

void fields_set_text_reader(text_reader reader) { g_fields.read_text = reader; }

const char *fields_text(int32_t slot) {
    if (slot < 0 || slot >= TEXT_FIELDS_MAX) return "";
    return g_fields.text_last[slot];
}

// A byte-data field: read when due or on a keyframe, never peak-tracked, emitted when its
// bytes differ from the last text emitted. Returns the records written (0 or 1).
static int32_t fields_sample_text(int32_t i, int32_t due, int32_t keyframe, tel_sample *out, int32_t room) {
    field_state *f = &g_fields.state[i];
    if (f->text_slot < 0 || g_fields.read_text == nullptr) return 0;
    if (keyframe == 0 && due == 0) return 0;
    char text[TEXT_CAP];
    int32_t len = g_fields.read_text(g_fields.handle[i], text, TEXT_CAP);
    if (len < 0) len = 0;
    if (len > TEXT_CAP - 1) len = TEXT_CAP - 1;
    text[len] = '\0';
    len = static_cast<int32_t>(std::strlen(text)); // the text ends at its first NUL
    const int32_t slot = f->text_slot;
    const int32_t changed = f->has_last == 0 || len != g_fields.text_len[slot] ||
                            std::memcmp(text, g_fields.text_last[slot], static_cast<size_t>(len)) != 0;
    if ((keyframe == 0 && (due == 0 || changed == 0)) || room <= 0) return 0;
    std::memcpy(g_fields.text_last[slot], text, static_cast<size_t>(len) + 1);
    g_fields.text_len[slot] = len;
    f->has_last = 1;
    out->id = f->id + TEXT_ID_OFFSET;
    out->value = static_cast<double>(slot);
    return 1;
}

int32_t fields_sample(value_reader reader, int32_t keyframe, tel_sample *out, int32_t cap) {
    CORVANE_ASSERT(reader != nullptr && (out != nullptr || cap <= 0));
    int32_t n = 0;
    for (int32_t i = 0; i < g_fields.count; ++i) {
        field_state *f = &g_fields.state[i];
        CORVANE_ASSERT(f->id == i && f->divisor >= 1);
        CORVANE_ASSERT((g_fields.avail[i] != 0) == (g_fields.handle[i] != nullptr));

        // Every field's counter advances on every pass, so keyframes and unavailable
        // stretches never shift its schedule. Wrapping after 2^31 - 1 passes (years at
        // 20 Hz) only nudges the schedule once.
        const int32_t due = (f->tick % f->divisor) == 0 ? 1 : 0;
        f->tick = f->tick == INT32_MAX ? 0 : f->tick + 1;

        if (g_fields.avail[i] == 0) continue;
        if (f->type == xplmType_Data) {
            n += fields_sample_text(i, due, keyframe, out + n, cap - n);
            continue;
        }
        // Peak-tracked fields are read on every pass so extremes between reports are seen.
        if (keyframe == 0 && due == 0 && f->peak_mode == 0) continue;

        double value = 0.0;
        if (reader(g_fields.handle[i], f->type, g_fields.elem_index[i], &value) == 0) continue;

        if (f->peak_mode != 0) fields_track_peak(f, value);

        if ((keyframe != 0 || (due != 0 && fields_passes_deadband(f, value) != 0)) && n < cap) {
            out[n].id = f->id;
            out[n].value = value;
            f->last_value = value;
            f->has_last = 1;
            ++n;
        }

        // A due peak is cleared even when there is no room to report it, so the next
        // window starts fresh rather than carrying an extreme that was already due.
        if (f->peak_mode != 0 && (due != 0 || keyframe != 0) && f->has_peak != 0) {
            f->has_peak = 0;
            if (n < cap) {
                out[n].id = f->id + PEAK_ID_OFFSET;
                out[n].value = f->peak_value;
                ++n;
            }
        }
    }
    return n;
}
