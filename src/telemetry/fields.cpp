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

// Lookup results, sampling settings and state of one field: the pass's hot record. It reads
// and writes only these, so one field's work touches one record.
// How the pass treats a field, settled when it is added and on each lookup, so the pass
// makes one test where it would make three (available? text? peak-tracked?).
enum field_kind : int32_t {
    FIELD_UNAVAILABLE = 0, // not found: only its countdown moves
    FIELD_PLAIN = 1,       // a number without a peak: read when due or on a keyframe
    FIELD_PEAK = 2,        // a number with a peak: read on every pass
    FIELD_TEXT = 3,        // byte data, read as text when due or on a keyframe
    FIELD_FLOAT = 4,       // a plain float read on its own: the pass's quickest and commonest case
    FIELD_FRAME = 5,       // read by the frame pass (as its frame_kind), never due on the 20 Hz pass
};

struct field_state {
    // What a pass over a plain float reads and writes comes first, side by side.
    XPLMDataRef handle; // null when not found or not looked up yet
    int32_t countdown;  // passes until the field is next due: 0 means due on this pass
    int32_t reload;     // the countdown after a due pass: the divisor less one, so 0 or more
    int32_t kind;       // field_kind, from avail, type, peak_mode and grouping
    int32_t has_last;   // whether anything was emitted since the field was added
    double eps;         // deadband: a value must move strictly more than this to be sent
    double last_value;  // value of the last emitted sample
    int32_t id;         // position in the table, what the client sees
    int32_t read_as;    // how the pass reads it: the type code, or FIELDS_READ_GROUPED
    // The rest: lookup results, peaks, groups and texts.
    int32_t group;      // the array group the field's element is read with, or -1
    int32_t elem_index; // -1 when the name had no suffix
    int32_t avail;      // 1 exactly when handle is non-null
    int32_t type;       // type code the field is read with, reconciled on each lookup
    int32_t peak_mode;  // 0 none, 1 maximum, 2 minimum, 3 largest magnitude, else first
    int32_t has_peak;   // whether a peak is held
    double peak_value;  // peak of the current reporting window
    int32_t text_slot;  // slot of a byte-data field's text, -1 for numeric fields
    int32_t frame;      // sampled on every frame: 1 taken, 2 refused (beyond the frame maximum)
    int32_t frame_kind; // how the frame pass treats it, as kind would without the frame
};

// Several elements of one array dataref, read with one simulator call per pass instead of one
// call each. The members' elements lie within a span the scratch buffer holds.
constexpr int32_t FIELDS_GROUP_SPAN_MAX = 64;
constexpr int32_t FIELDS_GROUPS_MAX = FIELDS_MAX / 2; // a group has two members at least
// Not a simulator type code: the pass takes the field's value from its group's buffer.
constexpr int32_t FIELDS_READ_GROUPED = 1 << 16;

struct field_group {
    int32_t first_elem;   // the lowest element of any member (members[0] is first in table order)
    int32_t span;         // elements from first_elem to the highest, at most the span maximum
    int32_t member_count;
    int32_t members[FIELDS_GROUP_SPAN_MAX];
    union {
        float f[FIELDS_GROUP_SPAN_MAX];
        int i[FIELDS_GROUP_SPAN_MAX];
    } values; // this pass's read, valid from the leader on
};

struct fields_table {
    field_state state[FIELDS_MAX];
    field_group groups[FIELDS_GROUPS_MAX];
    int32_t group_count;
    char name[FIELDS_MAX][NAME_CAP];   // element suffix removed
    int32_t count;
    // Byte-data fields, in table order: the text each last emitted and its length. The
    // deadband of a text is "the bytes changed", so the whole text is kept, not a number.
    char text_last[TEXT_FIELDS_MAX][TEXT_CAP];
    int32_t text_len[TEXT_FIELDS_MAX];
    text_reader read_text;
    // The available frame fields, all the frame pass visits: the plain floats (its quickest
    // case, read in a loop of their own), then the rest, each in table order.
    field_state *frame_floats[FIELDS_FRAME_MAX];
    field_state *frame_others[FIELDS_FRAME_MAX];
    int32_t frame_float_count;
    int32_t frame_count;
    int32_t frames_taken; // frame fields accepted since the table was cleared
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

// The deadband test: the value moved strictly more than eps since the last one emitted. Any
// NaN in the difference or the threshold fails it, with one exception: NaN is how a dataref
// says it has no value, and a gauge must hear when its value turns NaN or comes back,
// whatever the threshold, or it would freeze on stale data (NaN to NaN is no change). The
// usual case costs one subtraction and one comparison.
static inline int32_t fields_moved(const field_state *f, double value) {
    // Before anything was sent last_value is 0.0, so the difference is computed either way;
    // a value that moved is sent without asking whether one was sent before.
    const double d = std::fabs(value - f->last_value);
    if (d > f->eps) return 1;
    if (f->has_last == 0) return 1;
    // Only a NaN difference can still pass: when exactly one side is NaN.
    return d != d && std::isnan(value) != std::isnan(f->last_value) ? 1 : 0;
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

void fields_clear() {
    g_fields.count = 0;
    g_fields.group_count = 0;
    g_fields.frame_count = 0;
    g_fields.frame_float_count = 0;
    g_fields.frames_taken = 0;
}

void fields_prepare() { prefault(&g_fields, sizeof g_fields); }

int32_t fields_warm_step(int32_t max_pages) {
    static size_t cursor;
    return prefault_write_step(&g_fields, sizeof g_fields, &cursor, max_pages);
}

int32_t fields_add(const char *name, int32_t type, double hz, double eps, int32_t peak, double base_rate) {
    if (g_fields.count >= FIELDS_MAX) return -1;
    const int32_t id = g_fields.count;
    if (name == nullptr) name = "";

    // An element suffix is a trailing "[...]"; the last '[' starts it, so "a[2][5]" names
    // element 5 of "a[2]". Anything after the ']' means the name has no suffix.
    const size_t len = std::strlen(name);
    const char *open = std::strrchr(name, '[');
    if (open != nullptr && len > 0 && name[len - 1] == ']') {
        g_fields.state[id].elem_index = text_atoi(open + 1);
        text_copy_n(g_fields.name[id], NAME_CAP, name, static_cast<size_t>(open - name));
    } else {
        g_fields.state[id].elem_index = -1;
        text_copy(g_fields.name[id], NAME_CAP, name);
    }

    field_state *f = &g_fields.state[id];
    f->id = id;
    f->type = type;
    f->eps = eps;
    f->peak_mode = peak;
    f->reload = fields_divisor(hz, base_rate) - 1;
    f->countdown = 0; // every field is due on its first pass
    f->last_value = 0.0;
    f->has_last = 0;
    f->peak_value = 0.0;
    f->has_peak = 0;
    f->text_slot = -1;
    f->frame = 0;
    f->frame_kind = FIELD_UNAVAILABLE;

    g_fields.state[id].handle = nullptr;
    g_fields.state[id].avail = 0;
    g_fields.state[id].kind = FIELD_UNAVAILABLE;
    g_fields.state[id].group = -1;
    g_fields.state[id].read_as = type;
    g_fields.count = id + 1;
    return id;
}

// A frame field is never due on the 20 Hz pass: its countdown starts and reloads this far
// off (years of passes), and only keyframes read it there.
constexpr int32_t FIELDS_NEVER_DUE = 2147483647;

int32_t fields_set_frame(int32_t id) {
    if (!fields_in_range(id)) return 0;
    field_state *f = &g_fields.state[id];
    if (f->frame != 0) return f->frame == 1 ? 1 : 0;
    if (g_fields.frames_taken >= FIELDS_FRAME_MAX) {
        // Refused for good: no lookup ever makes it available, so its cfgack says 0.
        f->frame = 2;
        return 0;
    }
    ++g_fields.frames_taken;
    f->frame = 1;
    f->reload = FIELDS_NEVER_DUE;
    f->countdown = FIELDS_NEVER_DUE;
    return 1;
}

int32_t fields_frame_count() { return g_fields.frame_count; }

// ---- [lookup and type reconciliation] ----

static int32_t fields_groupable(const field_state *f) {
    // Frame fields are read on their own by the frame pass, never from a 20 Hz group's buffer.
    return f->kind != FIELD_UNAVAILABLE && f->kind != FIELD_TEXT && f->frame == 0 &&
           (f->type == xplmType_FloatArray || f->type == xplmType_IntArray);
}

static int32_t fields_element(const field_state *f) { return f->elem_index < 0 ? 0 : f->elem_index; }

// Gathers the elements of each array dataref that several fields read into one group, so the
// pass reads them with one call. Fields whose elements lie too far apart for the scratch
// buffer, or beyond its member count, stay single.
static void fields_form_groups() {
    g_fields.group_count = 0;
    for (int32_t i = 0; i < g_fields.count; ++i) {
        g_fields.state[i].group = -1;
        g_fields.state[i].read_as = g_fields.state[i].type;
    }
    for (int32_t i = 0; i < g_fields.count && g_fields.group_count < FIELDS_GROUPS_MAX; ++i) {
        const field_state *lead = &g_fields.state[i];
        if (!fields_groupable(lead) || lead->group >= 0) continue;
        field_group *g = &g_fields.groups[g_fields.group_count];
        g->member_count = 1;
        g->members[0] = i;
        int32_t lo = fields_element(lead), hi = lo;
        for (int32_t j = i + 1; j < g_fields.count && g->member_count < FIELDS_GROUP_SPAN_MAX; ++j) {
            const field_state *f = &g_fields.state[j];
            if (!fields_groupable(f) || f->group >= 0 || f->handle != lead->handle || f->type != lead->type) continue;
            const int32_t e = fields_element(f);
            const int32_t new_lo = e < lo ? e : lo, new_hi = e > hi ? e : hi;
            // Elements reach up to the largest int32: the distance is taken in 64 bits.
            if (static_cast<int64_t>(new_hi) - new_lo + 1 > FIELDS_GROUP_SPAN_MAX) continue;
            lo = new_lo;
            hi = new_hi;
            g->members[g->member_count++] = j;
        }
        if (g->member_count < 2) continue;
        g->first_elem = lo;
        g->span = hi - lo + 1;
        for (int32_t m = 0; m < g->member_count; ++m) {
            g_fields.state[g->members[m]].group = g_fields.group_count;
            g_fields.state[g->members[m]].read_as = FIELDS_READ_GROUPED;
        }
        g_fields.group_count++;
    }
}

static void fields_read_group(field_group *g) {
    const field_state *lead = &g_fields.state[g->members[0]];
    std::memset(&g->values, 0, sizeof g->values);
    if (lead->type == xplmType_FloatArray) {
        (void)XPLMGetDatavf(lead->handle, g->values.f, g->first_elem, g->span);
    } else {
        (void)XPLMGetDatavi(lead->handle, g->values.i, g->first_elem, g->span);
    }
}

// Before the pass moves any countdown: reads each group's span with one call when any member
// takes a value this pass. As with single reads the buffer is preset, so elements past the
// array's end read as 0.
static void fields_read_groups(int32_t keyframe) {
    for (int32_t group = 0; group < g_fields.group_count; ++group) {
        field_group *g = &g_fields.groups[group];
        int32_t wanted = keyframe;
        for (int32_t m = 0; m < g->member_count && wanted == 0; ++m) {
            const field_state *f = &g_fields.state[g->members[m]];
            if (f->kind == FIELD_PEAK || f->countdown == 0) wanted = 1;
        }
        if (wanted != 0) fields_read_group(g);
    }
}

static void fields_settle_kinds();

void fields_resolve(dataref_find_fn find, dataref_types_fn types) {
    CORVANE_ASSERT(find != nullptr && types != nullptr);
    int32_t text_count = 0;
    for (int32_t i = 0; i < g_fields.count; ++i) {
        field_state *f = &g_fields.state[i];
        f->text_slot = -1;
        XPLMDataRef handle = f->frame == 2 ? nullptr : find(g_fields.name[i]);
        g_fields.state[i].handle = handle;
        g_fields.state[i].avail = handle != nullptr ? 1 : 0;
        if (handle == nullptr) continue;
        // Starts from the current type, not the client's original request: a type once
        // reconciled stays unless the dataref stops offering it.
        f->type = fields_reconcile(f->type, types(handle));
        if (f->type != xplmType_Data) continue;
        // Text buffers are fixed, and so is the room a tel line has for texts: the fields
        // beyond them are unavailable, which their cfgack says.
        if (text_count >= TEXT_FIELDS_MAX) {
            g_fields.state[i].handle = nullptr;
            g_fields.state[i].avail = 0;
            continue;
        }
        f->text_slot = text_count++;
    }
    fields_settle_kinds();
}

static void fields_settle_kinds() {
    for (int32_t i = 0; i < g_fields.count; ++i) {
        field_state *f = &g_fields.state[i];
        if (f->avail == 0) {
            f->kind = FIELD_UNAVAILABLE;
        } else if (f->type == xplmType_Data) {
            f->kind = FIELD_TEXT;
        } else {
            f->kind = f->peak_mode != 0 ? FIELD_PEAK : FIELD_PLAIN;
        }
    }
    fields_form_groups();
    int32_t floats = 0, others = 0;
    for (int32_t i = 0; i < g_fields.count; ++i) {
        field_state *f = &g_fields.state[i];
        if (f->kind == FIELD_PLAIN && f->read_as == xplmType_Float) f->kind = FIELD_FLOAT;
        if (f->frame != 1 || f->kind == FIELD_UNAVAILABLE) continue;
        f->frame_kind = f->kind;
        f->kind = FIELD_FRAME;
        if (f->frame_kind == FIELD_FLOAT) {
            g_fields.frame_floats[floats++] = f;
        } else {
            g_fields.frame_others[others++] = f;
        }
    }
    g_fields.frame_float_count = floats;
    g_fields.frame_count = floats + others;
}

int32_t fields_resolve_missing(dataref_find_fn find, dataref_types_fn types, int32_t *cursor, int32_t max_lookups) {
    CORVANE_ASSERT(find != nullptr && types != nullptr && cursor != nullptr);
    int32_t found = 0;
    int32_t lookups = 0;
    int32_t i = *cursor < 0 ? 0 : *cursor;
    for (; i < g_fields.count && lookups < max_lookups; ++i) {
        field_state *f = &g_fields.state[i];
        if (f->avail != 0 || f->frame == 2) continue;
        ++lookups;
        XPLMDataRef handle = find(g_fields.name[i]);
        if (handle == nullptr) continue;
        const int32_t type = fields_reconcile(f->type, types(handle));
        if (type == xplmType_Data) {
            // A text takes the lowest free slot, so the texts of fields already streaming
            // keep theirs; with every slot taken it stays unavailable, as at configuration.
            int32_t used[TEXT_FIELDS_MAX] = {};
            for (int32_t j = 0; j < g_fields.count; ++j) {
                const int32_t slot = g_fields.state[j].text_slot;
                if (g_fields.state[j].avail != 0 && slot >= 0 && slot < TEXT_FIELDS_MAX) used[slot] = 1;
            }
            int32_t slot = 0;
            while (slot < TEXT_FIELDS_MAX && used[slot] != 0) ++slot;
            if (slot == TEXT_FIELDS_MAX) continue;
            f->text_slot = slot;
            g_fields.text_len[slot] = 0;
        } else {
            f->text_slot = -1;
        }
        f->type = type;
        f->handle = handle;
        f->avail = 1;
        f->has_last = 0;
        f->has_peak = 0;
        ++found;
    }
    *cursor = i;
    if (found > 0) fields_settle_kinds();
    return found;
}

// ---- [access by id] ----

int32_t fields_count() { return g_fields.count; }

int32_t fields_type(int32_t id) { return fields_in_range(id) ? g_fields.state[id].type : 0; }

int32_t fields_avail(int32_t id) { return fields_in_range(id) ? g_fields.state[id].avail : 0; }

int32_t fields_read_one(int32_t id, value_reader reader, double *out) {
    if (!fields_in_range(id) || g_fields.state[id].avail == 0) return 0;
    CORVANE_ASSERT(reader != nullptr && out != nullptr);
    return reader(g_fields.state[id].handle, g_fields.state[id].type, g_fields.state[id].elem_index, out);
}

int32_t fields_array_size(int32_t id, dataref_size_fn size) {
    if (!fields_in_range(id) || g_fields.state[id].avail == 0 || size == nullptr) return -1;
    const int32_t type = g_fields.state[id].type;
    if (type != xplmType_FloatArray && type != xplmType_IntArray) return -1;
    const int32_t n = size(g_fields.state[id].handle, type);
    return n >= 0 ? n : -1;
}

// ---- [sampling pass] ----

// Array reads preset their one-element destination: the simulator copies nothing for an
// element past the end, and that reads as 0.0 rather than as a failure. The counts the
// simulator returns are not trusted for anything.
static inline int32_t fields_read_typed(XPLMDataRef handle, int32_t type, int32_t elem_index, double *out) {
    switch (type) {
    case xplmType_Float:
        *out = static_cast<double>(XPLMGetDataf(handle));
        return 1;
    case xplmType_Double:
        *out = XPLMGetDatad(handle);
        return 1;
    case xplmType_Int:
        *out = static_cast<double>(XPLMGetDatai(handle));
        return 1;
    case xplmType_FloatArray: {
        float v = 0.0f;
        (void)XPLMGetDatavf(handle, &v, elem_index < 0 ? 0 : elem_index, 1);
        *out = static_cast<double>(v);
        return 1;
    }
    case xplmType_IntArray: {
        int v = 0;
        (void)XPLMGetDatavi(handle, &v, elem_index < 0 ? 0 : elem_index, 1);
        *out = static_cast<double>(v);
        return 1;
    }
    default:
        return 0; // data bytes and unknown codes have no single numeric value
    }
}

// The pass's read of one field with the simulator's own reader: one switch on how the field
// is read, a getter by type or the field's element from its group's buffer.
static inline int32_t fields_read_field(const field_state *f, double *out) {
    switch (f->read_as) {
    case xplmType_Float:
        *out = static_cast<double>(XPLMGetDataf(f->handle));
        return 1;
    case FIELDS_READ_GROUPED: {
        const field_group *g = &g_fields.groups[f->group];
        const int32_t at = fields_element(f) - g->first_elem;
        *out = f->type == xplmType_FloatArray ? static_cast<double>(g->values.f[at])
                                              : static_cast<double>(g->values.i[at]);
        return 1;
    }
    default:
        return fields_read_typed(f->handle, f->read_as, f->elem_index, out);
    }
}

int32_t fields_read_sdk(XPLMDataRef handle, int32_t type, int32_t elem_index, double *out) {
    if (handle == nullptr) return 0;
    CORVANE_ASSERT(out != nullptr);
    return fields_read_typed(handle, type, elem_index, out);
}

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
    int32_t len = g_fields.read_text(g_fields.state[i].handle, text, TEXT_CAP);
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
    out->type = xplmType_Data;
    return 1;
}

// A field's work on a pass after its countdown moved, whatever its kind: reads it when it is
// due, peak-tracked or on a keyframe, and writes its value and peak records. Returns the
// records written (room is what is left of the output).
static int32_t fields_sample_as(field_state *f, int32_t kind, int32_t due, int32_t keyframe, value_reader reader,
                                tel_sample *out, int32_t room) {
    // Peak-tracked fields are read on every pass so extremes between reports are seen;
    // the others only when due or on a keyframe.
    if (kind == FIELD_UNAVAILABLE) return 0;
    if (kind != FIELD_PEAK && keyframe == 0 && due == 0) return 0;
    if (kind == FIELD_TEXT) return fields_sample_text(f->id, due, keyframe, out, room);

    double value = 0.0;
    if (reader == fields_read_sdk) {
        if (fields_read_field(f, &value) == 0) return 0;
    } else if (reader(f->handle, f->type, f->elem_index, &value) == 0) {
        return 0;
    }

    if (kind == FIELD_PEAK) fields_track_peak(f, value);

    int32_t n = 0;
    if ((keyframe != 0 || (due != 0 && fields_moved(f, value) != 0)) && n < room) {
        out[n].id = f->id;
        out[n].value = value;
        out[n].type = f->type;
        f->last_value = value;
        f->has_last = 1;
        ++n;
    }

    // A due peak is cleared even when there is no room to report it, so the next
    // window starts fresh rather than carrying an extreme that was already due.
    if (kind == FIELD_PEAK && (due != 0 || keyframe != 0) && f->has_peak != 0) {
        f->has_peak = 0;
        if (n < room) {
            out[n].id = f->id + PEAK_ID_OFFSET;
            out[n].value = f->peak_value;
            out[n].type = f->type;
            ++n;
        }
    }
    return n;
}

// The same for the 20 Hz pass: a frame field is the frame pass's, but a keyframe carries
// every field.
static int32_t fields_sample_field(field_state *f, int32_t due, int32_t keyframe, value_reader reader,
                                   tel_sample *out, int32_t room) {
    int32_t kind = f->kind;
    if (kind == FIELD_FRAME) {
        if (keyframe == 0) return 0;
        kind = f->frame_kind;
    }
    return fields_sample_as(f, kind, due, keyframe, reader, out, room);
}

// The usual pass: the simulator's own reader and no keyframe. A plain float that is due is
// read with one direct getter call and goes through the deadband here; every other field
// takes the general path. Same records as the general loop, in the same order.
static int32_t fields_sample_usual(tel_sample *out, int32_t cap) {
    tel_sample *at = out;
    const tel_sample *const stop = cap > 0 ? out + cap : out;
    field_state *f = g_fields.state;
    field_state *const end = f + g_fields.count;
    for (; f != end; ++f) {
        const int32_t countdown = f->countdown;
        if (countdown != 0) {
            f->countdown = countdown - 1;
            if (f->kind == FIELD_PEAK) at += fields_sample_field(f, 0, 0, fields_read_sdk, at, static_cast<int32_t>(stop - at));
            continue;
        }
        f->countdown = f->reload;
        if (f->kind != FIELD_FLOAT) {
            at += fields_sample_field(f, 1, 0, fields_read_sdk, at, static_cast<int32_t>(stop - at));
            continue;
        }
        const double value = static_cast<double>(XPLMGetDataf(f->handle));
        if (fields_moved(f, value) != 0 && at < stop) {
            at->id = f->id;
            at->value = value;
            at->type = xplmType_Float;
            ++at;
            f->last_value = value;
            f->has_last = 1;
        }
    }
    return static_cast<int32_t>(at - out);
}

int32_t fields_sample(value_reader reader, int32_t keyframe, tel_sample *out, int32_t cap) {
    CORVANE_ASSERT(reader != nullptr && (out != nullptr || cap <= 0));
    const int32_t count = g_fields.count;
    for (int32_t i = 0; i < count; ++i) {
        const field_state *f = &g_fields.state[i];
        CORVANE_ASSERT(f->id == i && f->reload >= 0);
        CORVANE_ASSERT((f->avail != 0) == (f->handle != nullptr));
        CORVANE_ASSERT((f->kind == FIELD_UNAVAILABLE) == (f->avail == 0));
        (void)f;
    }
    // The simulator's own reader is inlined into the pass: one direct getter call per field,
    // chosen by its type, instead of an indirect call that chooses again.
    const bool direct = reader == fields_read_sdk;
    if (direct) fields_read_groups(keyframe);
    if (direct && keyframe == 0) return fields_sample_usual(out, cap);

    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i) {
        field_state *f = &g_fields.state[i];
        // Every field's countdown moves on every pass, so keyframes and unavailable stretches
        // never shift its schedule: due on passes 0, divisor, 2 x divisor and so on.
        const int32_t due = f->countdown == 0 ? 1 : 0;
        f->countdown = due != 0 ? f->reload : f->countdown - 1;
        n += fields_sample_field(f, due, keyframe, reader, out + n, cap - n);
    }
    return n;
}

int32_t fields_sample_frame(tel_sample *out, int32_t cap) {
    CORVANE_ASSERT(out != nullptr || cap <= 0);
    tel_sample *at = out;
    const tel_sample *const stop = cap > 0 ? out + cap : out;
    // Every frame is due: the deadband still decides what is sent, and a peak's window is the
    // frame. Each field writes two records at most, so with room for two each the floats' loop
    // checks no room.
    const int32_t floats = 2 * g_fields.frame_count <= cap ? g_fields.frame_float_count : 0;
    field_state *const *p = g_fields.frame_floats;
    for (field_state *const *const end = p + floats; p != end; ++p) {
        field_state *f = *p;
        const double value = static_cast<double>(XPLMGetDataf(f->handle));
        if (fields_moved(f, value) == 0) continue;
        at->id = f->id;
        at->value = value;
        at->type = xplmType_Float;
        ++at;
        f->last_value = value;
        f->has_last = 1;
    }
    for (int32_t i = floats; i < g_fields.frame_float_count; ++i)
        at += fields_sample_as(g_fields.frame_floats[i], FIELD_FLOAT, 1, 0, fields_read_sdk, at,
                               static_cast<int32_t>(stop - at));
    const int32_t others = g_fields.frame_count - g_fields.frame_float_count;
    for (int32_t i = 0; i < others; ++i) {
        field_state *f = g_fields.frame_others[i];
        at += fields_sample_as(f, f->frame_kind, 1, 0, fields_read_sdk, at, static_cast<int32_t>(stop - at));
    }
    return static_cast<int32_t>(at - out);
}
