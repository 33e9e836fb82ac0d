// The stand-in simulator: datarefs, commands, flight loops and the simulator's settings,
// behind the same functions the running simulator offers a plug-in.
//
// Sections:
//   [STATE]       the one simulator picture and its handle checks
//   [DATAREFS]    registry, values, the XPLMGetData* readers, DataRefs.txt
//   [COMMANDS]    registry, handlers, phases, Commands.txt
//   [FLIGHTLOOPS] creation, scheduling and the frame loop on a virtual clock
//   [SYSTEM]      versions, folder, log, XPLMFindSymbol and the enumeration functions
//   [MESSAGES]    the attached plug-in, messages to it, features and dataref announcements
#include "simhost.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// =====================================================================================
// [STATE]
// =====================================================================================

struct sh_dataref {
    // Lookups by name go through dataref_by_name, whose key is a copy of this string.
    std::string name;
    // A bit mask of xplmType_* values; each XPLMGetData* reader returns zero unless its own type
    // bit is set here.
    int types = 0;
    // Held as 0 or 1 and reported by the dataref-info function; none of the setters here check it.
    int writable = 0;
    // One scalar and one array; each getter converts from them, so a dataref offering
    // several types answers each getter with the same value.
    double value = 0.0;
    // Float and int arrays both keep their elements as doubles; XPLMGetDatavf and XPLMGetDatavi
    // convert on the way out.
    std::vector<double> elems;
    // The content of byte data (xplmType_Data), apart from the numbers and the elements.
    std::vector<unsigned char> bytes;
    // -2 means not forced. Any other value is returned by XPLMGetDatab in place of the count it
    // copied, but only when it is given a buffer; a null buffer still gets the true size.
    int forced_byte_count = -2;
    // Counts every reader call that finds the dataref, including calls whose type bit is missing
    // and which return zero.
    int64_t reads = 0;
};

// One registration. Duplicates are allowed, and handlers run in the order they were registered.
struct sh_handler {
    XPLMCommandCallback_f fn; // null once unregistered while the command was running
    int before;
    void *refcon;
};

// Commands are never removed, except by simhost_reset, so the handle stays valid until then.
struct sh_command {
    std::string name;
    std::vector<sh_handler> handlers;
    int running = 0; // phases of this command in progress (handlers may run it again)
    // Counts phases that no before handler stopped, so one simhost_command_once that goes through
    // adds two.
    int64_t work_count = 0;
};

// off is never called; at_time compares the virtual clock with due_ns; at_frame compares the frame
// number with due_frame.
enum class sh_due { off, at_time, at_frame };

// Its address is its XPLMFlightLoopID; sh_loop_of checks that address against the list before any
// use.
struct sh_loop {
    XPLMFlightLoop_f fn; // null once destroyed while a frame was running
    void *refcon;
    // Only xplm_FlightLoop_Phase_BeforeFlightModel runs in the first pass of a frame; every other
    // value runs in the second.
    int phase;
    sh_due due = sh_due::off;
    int64_t due_ns = 0;
    int64_t slack_ns = 0; // how early a time-scheduled loop still counts as due
    int64_t due_frame = 0;
    int64_t last_call_ns = 0; // creation time until the first call
    int64_t last_frame = -1;  // the frame of the last call: a loop runs at most once a frame
};

// What XPLMGetVersions reports until simhost_set_version changes it; simhost_reset restores it.
constexpr int kVersionDefault = 12100;
constexpr int kXplmVersion = 400;
constexpr int kHostXPlane = 1;
constexpr int kPathBytes = 1024;
constexpr int kOwnerXPlane = 0;
constexpr XPLMPluginID kPluginXPlane = 0;
// Below this version the notification feature is unknown: XPLMHasFeature answers 0, and
// simhost_announce_datarefs sends nothing.
constexpr int kVersionDatarefNotifications = 12040;
constexpr const char *kFeatureDatarefNotifications = "XPLM_WANTS_DATAREF_NOTIFICATIONS";

// Names are looked up as given, without a string made for each lookup: the simulator's own
// lookup is a hash lookup that allocates nothing, and the plug-in's tick figures should not
// carry a cost the simulator does not have.
struct sh_name_hash {
    using is_transparent = void;
    // Taking a string_view lets std::string keys and const char * lookups hash alike;
    // is_transparent, together with std::equal_to<>, lets find() accept a string_view directly.
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

// All simulator state lives in one object, so simhost_reset can replace it in a single assignment.
struct sh_state {
    std::deque<sh_dataref> datarefs; // a deque keeps every handle in place as it grows
    // Maps a name to its deque element; a second add of the same name reuses that element.
    std::unordered_map<std::string, sh_dataref *, sh_name_hash, std::equal_to<>> dataref_by_name;
    // The addresses handed out as XPLMDataRef; a pointer missing from this set is rejected as
    // misuse instead of being dereferenced.
    std::unordered_set<const void *> dataref_live;

    std::deque<sh_command> commands;
    std::unordered_map<std::string, sh_command *, sh_name_hash, std::equal_to<>> command_by_name;
    std::unordered_set<const void *> command_live;

    // Each loop is owned through unique_ptr, so its address, which is its ID, stays put when the
    // vector grows or erases entries during a frame.
    std::vector<std::unique_ptr<sh_loop>> loops;
    // Non-zero while simhost_run_frame is running; it blocks a nested frame and a reset, and
    // defers removing destroyed loops.
    int in_frame = 0;
    int in_command = 0; // command phases in progress, over all commands
    // The virtual clock. Only simhost_run_frame moves it, so no wall time ever passes here.
    int64_t now_ns = 0;
    int64_t frame = 0;
    int64_t last_frame_ns = 0;

    // When 0, XPLMFindSymbol returns null for every name, as a simulator without dataref
    // enumeration would.
    int enumeration = 1;
    int version = kVersionDefault;
    std::string root;
    std::string log;
    // When set, each XPLMDebugString text is passed on as it arrives, in addition to going into
    // log.
    void (*sink)(const char *) = nullptr;
    // Calls the real simulator would reject are counted here, and each one adds a line of text to
    // misuse.
    int misuse_count = 0;
    std::string misuse;

    void (*receive)(XPLMPluginID, int, void *) = nullptr;
    int plugin_enabled = 0;
    // Messages sent while no plug-in is attached or while it is disabled.
    int dropped = 0;
    int wants_dataref_notifications = 0;
    int announced = 0;
    int announce_by_pointer = 0;
    // Kept in the state object so that a pointer passed with XPLM_MSG_DATAREFS_ADDED still points
    // to live memory after the call returns.
    int announced_count = 0; // what a pointer parameter points to
};

// A function-local static built on first use: one simulator picture for the whole process.
sh_state &sh() {
    static sh_state s;
    return s;
}

// Never stops the program; the caller still returns a neutral value, and tests read the count and
// text afterwards.
void sh_misuse(const char *what) {
    sh_state &s = sh();
    s.misuse_count++;
    s.misuse += what;
    s.misuse += '\n';
}

// A null handle returns null without counting as misuse; only a non-null pointer that was never
// handed out is recorded.
sh_dataref *sh_dataref_of(XPLMDataRef ref, const char *caller) {
    if (ref == nullptr) return nullptr;
    if (sh().dataref_live.count(ref) == 0) {
        sh_misuse(caller);
        return nullptr;
    }
    return static_cast<sh_dataref *>(ref);
}

// Unlike the dataref check, a null command handle also counts as misuse.
sh_command *sh_command_of(XPLMCommandRef cmd, const char *caller) {
    if (cmd == nullptr || sh().command_live.count(cmd) == 0) {
        sh_misuse(caller);
        return nullptr;
    }
    return static_cast<sh_command *>(cmd);
}

// A linear search. A loop already destroyed but still listed during a frame (fn null) is treated
// as unknown.
sh_loop *sh_loop_of(XPLMFlightLoopID id, const char *caller) {
    for (const auto &l : sh().loops)
        if (l.get() == id && l->fn != nullptr) return l.get();
    sh_misuse(caller);
    return nullptr;
}

// Saturating conversions, so that a value out of a type's range reads as the nearest
// value the type holds instead of undefined behaviour.
int sh_to_int(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

// A finite value beyond float range becomes an infinity of its sign, so 1e39 reads as +inf; NaN
// and infinities pass straight through the cast.
float sh_to_float(double v) {
    if (std::isfinite(v) && std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max()))
        return v > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

// =====================================================================================
// [DATAREFS]
// =====================================================================================

// Copies elements [offset, offset + max) of an array clipped to its size; a null out asks
// for the size instead.
template <typename T, typename Convert>
int sh_read_array(const sh_dataref &d, T *out, int offset, int max, Convert convert) {
    // Example: with 5 elements, offset 3 and max 10, n is min(10, 2) = 2, so elements 3 and 4 are
    // copied. A negative offset or an offset at or past the end copies nothing.
    const int size = static_cast<int>(d.elems.size());
    // The size comes back whatever offset and max are.
    if (out == nullptr) return size;
    if (offset < 0 || max <= 0 || offset >= size) return 0;
    const int n = std::min(max, size - offset);
    for (int i = 0; i < n; i++) out[i] = convert(d.elems[static_cast<size_t>(offset + i)]);
    return n;
}

// Parses a DataRefs.txt type: "int", "float", "double", or an array "float[N]", "int[N]",
// "byte[N]", "byte[]"; arrays of several dimensions ("float[56][2][2][721]") are one flat
// array of their product, as the simulator hands them out. Returns 0 for anything else.
int sh_parse_type(std::string_view t, int *size) {
    *size = 0;
    // For "float[56][2]", bracket is 5 and base is "float"; without a bracket the whole text is
    // the base.
    const size_t bracket = t.find('[');
    const std::string_view base = t.substr(0, bracket);
    if (bracket == std::string_view::npos) {
        if (base == "int") return xplmType_Int;
        if (base == "float") return xplmType_Float;
        if (base == "double") return xplmType_Double;
        return 0;
    }
    int type = 0;
    if (base == "float") type = xplmType_FloatArray;
    else if (base == "int") type = xplmType_IntArray;
    else if (base == "byte") type = xplmType_Data;
    else return 0;
    // "float[56][2][2][721]" multiplies out to 56*2*2*721 = 161504 elements in one flat array.
    int64_t product = 1;
    bool any = false;
    std::string_view rest = t.substr(bracket);
    while (!rest.empty()) {
        const size_t close = rest.find(']');
        // Each dimension must start with '[' right after the previous ']', so "float[3]x" is
        // refused.
        if (rest[0] != '[' || close == std::string_view::npos) return 0;
        const std::string_view digits = rest.substr(1, close - 1);
        // Only byte data may leave a dimension empty; "int[]" and "float[]" are refused.
        if (digits.empty()) {
            if (type != xplmType_Data) return 0;
            // Any later dimension multiplies this zero, so the dataref starts with no bytes.
            product = 0; // byte[]: a text whose length the simulator decides at run time
        } else {
            int64_t dim = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), dim);
            if (ec != std::errc() || p != digits.data() + digits.size() || dim < 0) return 0;
            product *= dim;
            // Checking after every dimension keeps the product from overflowing and caps any type
            // at 16777216 elements or bytes.
            if (product > (1 << 24)) return 0;
        }
        any = true;
        rest = rest.substr(close + 1);
    }
    if (!any) return 0;
    *size = static_cast<int>(product);
    return type;
}

// =====================================================================================
// [COMMANDS]
// =====================================================================================

void sh_command_compact(sh_command &c) {
    // Only called when no phase of this command is running, because a running phase holds indices
    // into the list.
    std::erase_if(c.handlers, [](const sh_handler &h) { return h.fn == nullptr; });
}

// Runs the handlers of one side that were registered when the phase began; a handler
// unregistered meanwhile is skipped. Returns 0 when a before handler stopped the command.
int sh_command_run_side(XPLMCommandRef cmd, sh_command &c, size_t count, int before, XPLMCommandPhase phase) {
    // count is taken when the phase begins, so handlers added meanwhile are not run; the size
    // check guards against a list compacted under a nested phase.
    for (size_t i = 0; i < count && i < c.handlers.size(); i++) {
        // A copy, not a reference: a handler that registers another may make push_back reallocate
        // the vector during the call.
        const sh_handler h = c.handlers[i];
        if (h.fn == nullptr || (h.before != 0) != (before != 0)) continue;
        const int go_on = h.fn(cmd, phase, h.refcon);
        // Results from after handlers are ignored; only a before handler returning 0 stops the
        // command.
        if (before && go_on == 0) return 0;
    }
    return 1;
}

// =====================================================================================
// [FLIGHTLOOPS]
// =====================================================================================

int64_t sh_seconds_to_ns(double s) { return static_cast<int64_t>(std::llround(s * 1e9)); }

// Schedules a loop: interval > 0 seconds from the reference time, < 0 frames from now,
// 0 not at all. The interval comes in as a float, so 0.05 arrives a little above 0.05;
// a loop within that rounding of its time is due, or a 20 Hz loop on 20 Hz frames would
// skip every other frame.
void sh_loop_schedule(sh_loop &l, float interval, int64_t from_ns) {
    // from_ns is either the current time or the loop's last call, as chosen by
    // XPLMScheduleFlightLoop or by the frame loop.
    const sh_state &s = sh();
    // NaN is treated like 0, so the loop is not scheduled.
    if (std::isnan(interval) || interval == 0.0f) {
        l.due = sh_due::off;
    } else if (interval > 0.0f) {
        const double secs = static_cast<double>(interval);
        l.due = sh_due::at_time;
        // Worked example: 0.05f arrives as about 0.0500000007 s, so due_ns is from_ns + 50000001.
        // The 1e9 s cap keeps the sum inside int64.
        l.due_ns = from_ns + sh_seconds_to_ns(std::min(secs, 1e9));
        // For 0.05 s the slack is 1000 + llround(6.0) = 1006 ns, so a frame arriving exactly
        // 50000000 ns later satisfies now + 1006 >= due and runs.
        l.slack_ns = 1000 + sh_seconds_to_ns(std::min(secs, 1e9) * 1.2e-7);
    } else {
        // Counting frames: -1 means the next frame, -2.6 rounds to 3 frames, and -0.4 rounds to 0
        // but is raised to 1.
        const double frames = std::min(-static_cast<double>(interval), 1e9);
        l.due = sh_due::at_frame;
        l.due_frame = s.frame + std::max<int64_t>(1, std::llround(frames));
    }
}

bool sh_loop_is_due(const sh_loop &l) {
    const sh_state &s = sh();
    // Even a loop that rescheduled itself for time already past waits for the next frame, because
    // last_frame equals the current frame.
    if (l.fn == nullptr || l.last_frame == s.frame) return false;
    if (l.due == sh_due::at_time) return s.now_ns + l.slack_ns >= l.due_ns;
    if (l.due == sh_due::at_frame) return s.frame >= l.due_frame;
    return false;
}

} // namespace

// =====================================================================================
// Controls: reset
// =====================================================================================

void simhost_reset() {
    // Callbacks that are running still hold references into the state, so a reset from inside one
    // is refused and recorded.
    sh_state &s = sh();
    if (s.in_frame > 0 || s.in_command > 0) {
        sh_misuse("simhost_reset called from inside a callback");
        return;
    }
    // The log sink survives the reset; everything else, including handles, clock and
    // registrations, goes back to its initial value.
    void (*sink)(const char *) = s.sink;
    s = sh_state();
    s.sink = sink;
}

// =====================================================================================
// [DATAREFS] controls and simulator functions
// =====================================================================================

XPLMDataRef simhost_dataref_add(const char *name, int types, int writable) {
    // Adding a name that already exists keeps its handle and its values and changes only types and
    // writable. A null or empty name gives null.
    sh_state &s = sh();
    if (name == nullptr || name[0] == '\0') return nullptr;
    auto it = s.dataref_by_name.find(name);
    sh_dataref *d;
    if (it != s.dataref_by_name.end()) {
        d = it->second;
    } else {
        d = &s.datarefs.emplace_back();
        d->name = name;
        s.dataref_by_name.emplace(d->name, d);
        s.dataref_live.insert(d);
    }
    d->types = types;
    d->writable = writable != 0 ? 1 : 0;
    return d;
}

// The value goes into the single scalar; with Int and Float both set in types, XPLMGetDataf would
// then return 7.0 after a set of 7.
void simhost_dataref_set_int(XPLMDataRef ref, int value) {
    if (sh_dataref *d = sh_dataref_of(ref, "simhost_dataref_set_int: unknown dataref")) d->value = value;
}

void simhost_dataref_set_float(XPLMDataRef ref, float value) {
    if (sh_dataref *d = sh_dataref_of(ref, "simhost_dataref_set_float: unknown dataref"))
        d->value = static_cast<double>(value);
}

void simhost_dataref_set_double(XPLMDataRef ref, double value) {
    if (sh_dataref *d = sh_dataref_of(ref, "simhost_dataref_set_double: unknown dataref")) d->value = value;
}

// Replaces the whole array with n elements. A negative n empties it, and null values leaves n
// zeros.
void simhost_dataref_set_floats(XPLMDataRef ref, const float *values, int n) {
    sh_dataref *d = sh_dataref_of(ref, "simhost_dataref_set_floats: unknown dataref");
    if (d == nullptr) return;
    d->elems.assign(static_cast<size_t>(std::max(n, 0)), 0.0);
    for (int i = 0; values != nullptr && i < n; i++) d->elems[static_cast<size_t>(i)] = static_cast<double>(values[i]);
}

void simhost_dataref_set_ints(XPLMDataRef ref, const int *values, int n) {
    sh_dataref *d = sh_dataref_of(ref, "simhost_dataref_set_ints: unknown dataref");
    if (d == nullptr) return;
    d->elems.assign(static_cast<size_t>(std::max(n, 0)), 0.0);
    for (int i = 0; values != nullptr && i < n; i++) d->elems[static_cast<size_t>(i)] = values[i];
}

// Writing past the end grows the array with zeros: with 2 elements, index 4 gives 5 elements, and
// elements 2 and 3 read 0.
static void sh_set_at(XPLMDataRef ref, int index, double value, const char *caller) {
    sh_dataref *d = sh_dataref_of(ref, caller);
    if (d == nullptr) return;
    if (index < 0) {
        sh_misuse(caller);
        return;
    }
    const size_t i = static_cast<size_t>(index);
    if (d->elems.size() <= i) d->elems.resize(i + 1, 0.0);
    d->elems[i] = value;
}

void simhost_dataref_set_float_at(XPLMDataRef ref, int index, float value) {
    sh_set_at(ref, index, static_cast<double>(value), "simhost_dataref_set_float_at: unknown dataref or negative index");
}

void simhost_dataref_set_int_at(XPLMDataRef ref, int index, int value) {
    sh_set_at(ref, index, value, "simhost_dataref_set_int_at: unknown dataref or negative index");
}

// Replaces the content with n bytes, zero-filled when bytes is null; a negative n empties it.
void simhost_dataref_set_bytes(XPLMDataRef ref, const void *bytes, int n) {
    sh_dataref *d = sh_dataref_of(ref, "simhost_dataref_set_bytes: unknown dataref");
    if (d == nullptr) return;
    d->bytes.assign(static_cast<size_t>(std::max(n, 0)), 0);
    if (bytes != nullptr && n > 0) std::memcpy(d->bytes.data(), bytes, static_cast<size_t>(n));
}

// Passing -2 goes back to reporting the bytes actually copied.
void simhost_dataref_force_byte_count(XPLMDataRef ref, int count) {
    if (sh_dataref *d = sh_dataref_of(ref, "simhost_dataref_force_byte_count: unknown dataref"))
        d->forced_byte_count = count;
}

int64_t simhost_dataref_reads(XPLMDataRef ref) {
    const sh_dataref *d = sh_dataref_of(ref, "simhost_dataref_reads: unknown dataref");
    return d != nullptr ? d->reads : 0;
}

// Every dataref ever added is counted, since none is removed before a reset.
int simhost_dataref_count() { return static_cast<int>(sh().datarefs.size()); }

// Expects a first header line, then lines of the form name TAB type TAB flag. Returns -1 when the
// file cannot be opened, else the number of lines taken, duplicate names included.
int simhost_load_datarefs_file(const char *path) {
    if (path == nullptr) return -1;
    std::ifstream in(path, std::ios::binary);
    if (!in) return -1;
    std::string line;
    int count = 0;
    bool header = true;
    while (std::getline(in, line)) {
        if (header) { // "2 1210 <date>": the file's format and the simulator's build
            header = false;
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t tab1 = line.find('\t');
        // Lines with no tab, or with an empty name, are skipped, as are types that sh_parse_type
        // refuses.
        if (tab1 == std::string::npos || tab1 == 0) continue;
        const size_t tab2 = line.find('\t', tab1 + 1);
        const std::string_view view(line);
        const std::string_view type_text =
            view.substr(tab1 + 1, tab2 == std::string::npos ? std::string::npos : tab2 - tab1 - 1);
        int size = 0;
        const int type = sh_parse_type(type_text, &size);
        if (type == 0) continue;
        int writable = 0;
        // Only a third column that begins with 'y' makes the dataref writable.
        if (tab2 != std::string::npos && tab2 + 1 < line.size()) writable = line[tab2 + 1] == 'y' ? 1 : 0;
        const std::string name = line.substr(0, tab1);
        // The name is never empty here, so the add returns a handle. An existing dataref is
        // reused, and its values are zeroed below.
        sh_dataref *d = static_cast<sh_dataref *>(simhost_dataref_add(name.c_str(), type, writable));
        d->value = 0.0;
        // Byte types size their bytes and array types size their elements; the other storage is
        // cleared, so for example a float[8] gets 8 zero elements.
        d->elems.assign(type == xplmType_Data ? 0 : static_cast<size_t>(size), 0.0);
        d->bytes.assign(type == xplmType_Data ? static_cast<size_t>(size) : 0, 0);
        count++;
    }
    return count;
}

// The lookup allocates nothing. An unknown name gives null and is not recorded as misuse.
XPLMDataRef XPLMFindDataRef(const char *name) {
    if (name == nullptr) return nullptr;
    const sh_state &s = sh();
    auto it = s.dataref_by_name.find(std::string_view(name));
    return it != s.dataref_by_name.end() ? it->second : nullptr;
}

XPLMDataTypeID XPLMGetDataRefTypes(XPLMDataRef ref) {
    const sh_dataref *d = sh_dataref_of(ref, "XPLMGetDataRefTypes: unknown dataref");
    return d != nullptr ? d->types : xplmType_Unknown;
}

int XPLMGetDatai(XPLMDataRef ref) {
    sh_dataref *d = sh_dataref_of(ref, "XPLMGetDatai: unknown dataref");
    if (d == nullptr) return 0;
    d->reads++;
    return (d->types & xplmType_Int) != 0 ? sh_to_int(d->value) : 0;
}

float XPLMGetDataf(XPLMDataRef ref) {
    sh_dataref *d = sh_dataref_of(ref, "XPLMGetDataf: unknown dataref");
    if (d == nullptr) return 0.0f;
    d->reads++;
    return (d->types & xplmType_Float) != 0 ? sh_to_float(d->value) : 0.0f;
}

double XPLMGetDatad(XPLMDataRef ref) {
    sh_dataref *d = sh_dataref_of(ref, "XPLMGetDatad: unknown dataref");
    if (d == nullptr) return 0.0;
    d->reads++;
    return (d->types & xplmType_Double) != 0 ? d->value : 0.0;
}

int XPLMGetDatavi(XPLMDataRef ref, int *out, int offset, int max) {
    sh_dataref *d = sh_dataref_of(ref, "XPLMGetDatavi: unknown dataref");
    if (d == nullptr) return 0;
    d->reads++;
    if ((d->types & xplmType_IntArray) == 0) return 0;
    return sh_read_array(*d, out, offset, max, sh_to_int);
}

int XPLMGetDatavf(XPLMDataRef ref, float *out, int offset, int max) {
    sh_dataref *d = sh_dataref_of(ref, "XPLMGetDatavf: unknown dataref");
    if (d == nullptr) return 0;
    d->reads++;
    if ((d->types & xplmType_FloatArray) == 0) return 0;
    return sh_read_array(*d, out, offset, max, sh_to_float);
}

// Example: 10 bytes, offset 8 and max 5 copy min(5, 2) = 2 bytes, and 2 is returned unless a byte
// count is forced.
int XPLMGetDatab(XPLMDataRef ref, void *out, int offset, int max_bytes) {
    sh_dataref *d = sh_dataref_of(ref, "XPLMGetDatab: unknown dataref");
    if (d == nullptr) return 0;
    d->reads++;
    if ((d->types & xplmType_Data) == 0) return 0;
    const int size = static_cast<int>(d->bytes.size());
    if (out == nullptr) return size;
    int n = 0;
    if (offset >= 0 && max_bytes > 0 && offset < size) {
        n = std::min(max_bytes, size - offset);
        std::memcpy(out, d->bytes.data() + offset, static_cast<size_t>(n));
    }
    return d->forced_byte_count != -2 ? d->forced_byte_count : n;
}

// =====================================================================================
// [COMMANDS] controls and simulator functions
// =====================================================================================

XPLMCommandRef simhost_command_add(const char *name) {
    sh_state &s = sh();
    if (name == nullptr || name[0] == '\0') return nullptr;
    auto it = s.command_by_name.find(std::string_view(name));
    if (it != s.command_by_name.end()) return it->second;
    sh_command *c = &s.commands.emplace_back();
    c->name = name;
    s.command_by_name.emplace(c->name, c);
    s.command_live.insert(c);
    return c;
}

// Takes the first token of each non-blank line, trimmed of spaces, tabs and CR, and ignores the
// rest. Names already known are counted too.
int simhost_load_commands_file(const char *path) {
    if (path == nullptr) return -1;
    std::ifstream in(path, std::ios::binary);
    if (!in) return -1;
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        const size_t begin = line.find_first_not_of(" \t\r");
        if (begin == std::string::npos) continue;
        const size_t end = line.find_first_of(" \t\r", begin);
        const std::string name = line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        simhost_command_add(name.c_str());
        count++;
    }
    return count;
}

// running lets a handler run the same command again inside a phase. Only the outermost phase
// compacts the list, because inner phases share its indices.
int simhost_command_phase(XPLMCommandRef cmd, XPLMCommandPhase phase) {
    sh_command *c = sh_command_of(cmd, "simhost_command_phase: unknown command");
    if (c == nullptr) return 0;
    // Handlers registered while the phase runs wait for the next phase.
    const size_t count = c->handlers.size();
    c->running++;
    sh().in_command++;
    // After handlers and work_count are reached only when every before handler let the command go
    // on.
    int go_on = sh_command_run_side(cmd, *c, count, 1, phase);
    if (go_on) {
        c->work_count++;
        sh_command_run_side(cmd, *c, count, 0, phase);
    }
    sh().in_command--;
    if (--c->running == 0) sh_command_compact(*c);
    return go_on;
}

// The End phase runs even if a before handler stopped Begin; the result is 1 only when neither
// phase was stopped.
int simhost_command_once(XPLMCommandRef cmd) {
    const int began = simhost_command_phase(cmd, xplm_CommandBegin);
    const int ended = simhost_command_phase(cmd, xplm_CommandEnd);
    return began && ended;
}

int simhost_command_handler_count(XPLMCommandRef cmd) {
    const sh_command *c = sh_command_of(cmd, "simhost_command_handler_count: unknown command");
    if (c == nullptr) return 0;
    return static_cast<int>(
        std::count_if(c->handlers.begin(), c->handlers.end(), [](const sh_handler &h) { return h.fn != nullptr; }));
}

int64_t simhost_command_work_count(XPLMCommandRef cmd) {
    const sh_command *c = sh_command_of(cmd, "simhost_command_work_count: unknown command");
    return c != nullptr ? c->work_count : 0;
}

XPLMCommandRef XPLMFindCommand(const char *name) {
    if (name == nullptr) return nullptr;
    const sh_state &s = sh();
    auto it = s.command_by_name.find(std::string_view(name));
    return it != s.command_by_name.end() ? it->second : nullptr;
}

// Both the null-handler and unknown-command cases only record misuse; nothing is added.
void XPLMRegisterCommandHandler(XPLMCommandRef cmd, XPLMCommandCallback_f handler, int before, void *refcon) {
    sh_command *c = sh_command_of(cmd, "XPLMRegisterCommandHandler: unknown command");
    if (c == nullptr) return;
    if (handler == nullptr) {
        sh_misuse("XPLMRegisterCommandHandler: null handler");
        return;
    }
    c->handlers.push_back(sh_handler{handler, before != 0 ? 1 : 0, refcon});
}

// Removes only the first live registration that matches handler, side and refcon; a second
// identical registration stays.
void XPLMUnregisterCommandHandler(XPLMCommandRef cmd, XPLMCommandCallback_f handler, int before, void *refcon) {
    sh_command *c = sh_command_of(cmd, "XPLMUnregisterCommandHandler: unknown command");
    if (c == nullptr) return;
    const int side = before != 0 ? 1 : 0;
    for (auto &h : c->handlers) {
        if (h.fn != nullptr && h.fn == handler && h.before == side && h.refcon == refcon) {
            // A phase in progress holds indices into the list: mark now, remove when it ends.
            h.fn = nullptr;
            if (c->running == 0) sh_command_compact(*c);
            return;
        }
    }
    sh_misuse("XPLMUnregisterCommandHandler: no such registration");
}

// =====================================================================================
// [FLIGHTLOOPS] controls and simulator functions
// =====================================================================================

XPLMFlightLoopID XPLMCreateFlightLoop(XPLMCreateFlightLoop_t *params) {
    // structSize must equal this build's record size exactly. A new loop is unscheduled until
    // XPLMScheduleFlightLoop is called.
    if (params == nullptr || params->structSize != static_cast<int>(sizeof(XPLMCreateFlightLoop_t)) ||
        params->callbackFunc == nullptr) {
        sh_misuse("XPLMCreateFlightLoop: null record, wrong structSize or null callback");
        return nullptr;
    }
    sh_state &s = sh();
    auto l = std::make_unique<sh_loop>();
    l->fn = params->callbackFunc;
    l->refcon = params->refcon;
    l->phase = params->phase;
    // The first call's elapsed time therefore runs from creation, and a non-relative schedule
    // before any call is measured from creation too.
    l->last_call_ns = s.now_ns;
    s.loops.push_back(std::move(l));
    return s.loops.back().get();
}

// Example: with the last call at 1.00 s, now 1.03 s and an interval of 0.1, a non-relative
// schedule is due at 1.10 s and a relative one at 1.13 s.
void XPLMScheduleFlightLoop(XPLMFlightLoopID id, float interval, int relative_to_now) {
    sh_loop *l = sh_loop_of(id, "XPLMScheduleFlightLoop: unknown or destroyed flight loop");
    if (l == nullptr) return;
    sh_loop_schedule(*l, interval, relative_to_now != 0 ? sh().now_ns : l->last_call_ns);
}

void XPLMDestroyFlightLoop(XPLMFlightLoopID id) {
    sh_loop *l = sh_loop_of(id, "XPLMDestroyFlightLoop: unknown or destroyed flight loop");
    if (l == nullptr) return;
    sh_state &s = sh();
    // A frame in progress walks the list by index: mark now, remove when the frame ends.
    l->fn = nullptr;
    // Turning it off also removes it from the scheduled count and from simhost_next_due_s while it
    // waits to be erased.
    l->due = sh_due::off;
    if (s.in_frame == 0)
        std::erase_if(s.loops, [](const std::unique_ptr<sh_loop> &p) { return p->fn == nullptr; });
}

// Advances the clock by dt_s, then runs each due loop once: loops of the BeforeFlightModel phase
// first, then all others, each in creation order.
void simhost_run_frame(double dt_s) {
    sh_state &s = sh();
    if (s.in_frame > 0) {
        sh_misuse("simhost_run_frame called from inside a flight-loop callback");
        return;
    }
    // A negative or NaN step becomes 0; the frame number still advances.
    if (!(dt_s >= 0.0)) dt_s = 0.0;
    s.in_frame++;
    s.now_ns += sh_seconds_to_ns(dt_s);
    s.frame++;
    // since_frame is the time from the previous frame to this one; for the first frame it runs
    // from time zero.
    const float since_frame = static_cast<float>(static_cast<double>(s.now_ns - s.last_frame_ns) / 1e9);
    s.last_frame_ns = s.now_ns;
    // Masked to a non-negative int for the callback's counter argument.
    const int frame_counter = static_cast<int>(s.frame & 0x7fffffff);
    // Loops created during this frame wait for the next one.
    const size_t count = s.loops.size();
    for (int phase : {xplm_FlightLoop_Phase_BeforeFlightModel, xplm_FlightLoop_Phase_AfterFlightModel}) {
        for (size_t i = 0; i < count; i++) {
            // The reference stays valid if the callback creates loops, because the loop lives on
            // the heap and not in the vector.
            sh_loop &l = *s.loops[i];
            const bool this_phase = phase == xplm_FlightLoop_Phase_BeforeFlightModel
                                        ? l.phase == xplm_FlightLoop_Phase_BeforeFlightModel
                                        : l.phase != xplm_FlightLoop_Phase_BeforeFlightModel;
            if (!this_phase || !sh_loop_is_due(l)) continue;
            const float since_call = static_cast<float>(static_cast<double>(s.now_ns - l.last_call_ns) / 1e9);
            l.last_call_ns = s.now_ns;
            l.last_frame = s.frame;
            // Cleared before the call, so a callback that returns 0 leaves its loop unscheduled.
            l.due = sh_due::off;
            const float next = l.fn(since_call, since_frame, frame_counter, l.refcon);
            // The callback may have destroyed its own loop; its result then means nothing.
            if (l.fn != nullptr) sh_loop_schedule(l, next, s.now_ns);
        }
    }
    // Loops destroyed during the frame are removed only now, after both passes have finished
    // indexing the list.
    std::erase_if(s.loops, [](const std::unique_ptr<sh_loop> &p) { return p->fn == nullptr; });
    s.in_frame--;
}

// Runs frames of dt_s until seconds have passed on the virtual clock; a zero, negative or NaN
// argument runs nothing.
void simhost_run_for(double seconds, double dt_s) {
    if (!(dt_s > 0.0) || !(seconds > 0.0)) return;
    const int64_t end_ns = sh().now_ns + sh_seconds_to_ns(seconds);
    const int64_t step_ns = sh_seconds_to_ns(dt_s);
    // Half a step of tolerance, so that 1 s at 0.1 s a frame is ten frames, not eleven.
    while (sh().now_ns + step_ns / 2 < end_ns) simhost_run_frame(dt_s);
}

// splitmix64: a well-mixed 64-bit value from any input, the same on every platform.
static uint64_t sh_mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Returns an offset in seconds within [-jitter_ms, +jitter_ms) milliseconds, fixed by the seed and
// the frame number, so for 2 ms it lies within ±0.002 s.
double simhost_frame_jitter_s(uint32_t seed, int64_t frame, double jitter_ms) {
    if (!(jitter_ms > 0.0)) return 0.0;
    const uint64_t bits = sh_mix(sh_mix(seed) ^ static_cast<uint64_t>(frame));
    // The top 53 bits times 2^-53 give a double in [0, 1) with no rounding.
    const double unit = static_cast<double>(bits >> 11) * 0x1.0p-53; // [0, 1)
    return (unit * 2.0 - 1.0) * jitter_ms / 1000.0;
}

// Frame k nominally starts at k/fps after the base time, shifted by its jitter. Because every
// start is measured from the base, the jitter does not accumulate from frame to frame.
void simhost_run_frames_at(double fps, double jitter_ms, double seconds, uint32_t seed) {
    if (!(fps > 0.0) || !(seconds > 0.0) || !std::isfinite(fps) || !std::isfinite(seconds)) return;
    if (!(jitter_ms >= 0.0) || !std::isfinite(jitter_ms)) jitter_ms = 0.0;
    // Frame 0, the one before the first run here, started now and on time.
    const int64_t base_ns = sh().now_ns;
    // A frame whose nominal start falls within a microsecond past the end still counts, so
    // that 1 s at 30 frames a second is thirty frames whatever the rounding of 1/30.
    const int64_t frames = static_cast<int64_t>(std::floor(seconds * fps + 1e-6 * fps));
    int64_t prev_ns = base_ns;
    for (int64_t k = 1; k <= frames; k++) {
        const double nominal_s = static_cast<double>(k) / fps;
        int64_t start_ns = base_ns + sh_seconds_to_ns(nominal_s + simhost_frame_jitter_s(seed, k, jitter_ms));
        // A jittered start earlier than the previous one is held at the previous one, so the step
        // is 0 and the clock never goes back.
        start_ns = std::max(start_ns, prev_ns);
        simhost_run_frame(static_cast<double>(start_ns - prev_ns) / 1e9);
        prev_ns = start_ns;
    }
}

double simhost_now_s() { return static_cast<double>(sh().now_ns) / 1e9; }

int64_t simhost_frame_count() { return sh().frame; }

int simhost_flight_loop_count() {
    const auto &loops = sh().loops;
    return static_cast<int>(std::count_if(loops.begin(), loops.end(), [](const auto &l) { return l->fn != nullptr; }));
}

int simhost_flight_loop_scheduled_count() {
    const auto &loops = sh().loops;
    return static_cast<int>(std::count_if(loops.begin(), loops.end(), [](const auto &l) {
        return l->fn != nullptr && l->due != sh_due::off;
    }));
}

// Returns -1 when nothing is scheduled and 0 when any loop waits on a frame; otherwise it returns
// the shortest wait, reduced by the slack so that sleeping that long lands inside the window in
// which the loop counts as due.
double simhost_next_due_s() {
    const sh_state &s = sh();
    double best = -1.0;
    for (const auto &l : s.loops) {
        if (l->fn == nullptr || l->due == sh_due::off) continue;
        if (l->due == sh_due::at_frame) return 0.0;
        const double wait = std::max(0.0, static_cast<double>(l->due_ns - l->slack_ns - s.now_ns) / 1e9);
        if (best < 0.0 || wait < best) best = wait;
    }
    return best;
}

// =====================================================================================
// [SYSTEM] settings, log and the simulator functions behind them
// =====================================================================================

void simhost_set_enumeration(int available) { sh().enumeration = available != 0 ? 1 : 0; }

void simhost_set_version(int xplane_version) { sh().version = xplane_version; }

// Adds a trailing '/' unless a separator ends the path, so "/tmp/xp" becomes "/tmp/xp/"; a null or
// empty path stays empty.
void simhost_set_root(const char *dir) {
    std::string &root = sh().root;
    root = dir != nullptr ? dir : "";
    if (!root.empty() && root.back() != '/' && root.back() != '\\') root += '/';
}

// The pointer lasts until the root is set again or the state is reset.
const char *simhost_root() { return sh().root.c_str(); }

const std::string &simhost_log() { return sh().log; }

void simhost_log_clear() { sh().log.clear(); }

void simhost_set_log_sink(void (*sink)(const char *text)) { sh().sink = sink; }

int simhost_misuse_count() { return sh().misuse_count; }

const std::string &simhost_misuse_log() { return sh().misuse; }

// The text is appended as given, with no line end added; the log keeps growing until
// simhost_log_clear.
void XPLMDebugString(const char *text) {
    if (text == nullptr) return;
    sh_state &s = sh();
    s.log += text;
    if (s.sink != nullptr) s.sink(text);
}

void XPLMGetVersions(int *xplane_version, int *xplm_version, XPLMHostApplicationID *host) {
    if (xplane_version != nullptr) *xplane_version = sh().version;
    if (xplm_version != nullptr) *xplm_version = kXplmVersion;
    if (host != nullptr) *host = kHostXPlane;
}

// Copies at most kPathBytes - 1 bytes plus the terminator; the caller's buffer must hold
// kPathBytes.
void XPLMGetSystemPath(char *out) {
    if (out == nullptr) return;
    const std::string &root = sh().root;
    const size_t n = std::min(root.size(), static_cast<size_t>(kPathBytes - 1));
    std::memcpy(out, root.data(), n);
    out[n] = '\0';
}

// The dataref enumeration of newer simulators, handed out only through XPLMFindSymbol.
static int sh_count_datarefs() { return static_cast<int>(sh().datarefs.size()); }

// Indexes outside the registered range give null. out must have room for count entries, and a
// count of 0 or less writes nothing.
static void sh_get_datarefs_by_index(int offset, int count, XPLMDataRef *out) {
    if (out == nullptr) return;
    auto &datarefs = sh().datarefs;
    const int64_t size = static_cast<int64_t>(datarefs.size());
    for (int i = 0; i < count; i++) {
        const int64_t index = static_cast<int64_t>(offset) + i;
        out[i] = index >= 0 && index < size ? &datarefs[static_cast<size_t>(index)] : nullptr;
    }
}

// Fills only name, type, writable and owner. The name pointer points into the dataref and lasts
// until a reset.
static void sh_get_dataref_info(XPLMDataRef ref, XPLMDataRefInfo_t *out) {
    if (out == nullptr || out->structSize != static_cast<int>(sizeof(XPLMDataRefInfo_t))) {
        sh_misuse("XPLMGetDataRefInfo: null record or wrong structSize");
        return;
    }
    const sh_dataref *d = sh_dataref_of(ref, "XPLMGetDataRefInfo: unknown dataref");
    if (d == nullptr) return;
    out->name = d->name.c_str();
    out->type = d->types;
    out->writable = d->writable;
    out->owner = kOwnerXPlane;
}

// Typing each function with the SDK's pointer type before the cast to void * makes the compiler
// check that the signatures match.
void *XPLMFindSymbol(const char *name) {
    if (name == nullptr || sh().enumeration == 0) return nullptr;
    const std::string_view n(name);
    XPLMCountDataRefs_f count = sh_count_datarefs;
    XPLMGetDataRefsByIndex_f by_index = sh_get_datarefs_by_index;
    XPLMGetDataRefInfo_f info = sh_get_dataref_info;
    if (n == "XPLMCountDataRefs") return reinterpret_cast<void *>(count);
    if (n == "XPLMGetDataRefsByIndex") return reinterpret_cast<void *>(by_index);
    if (n == "XPLMGetDataRefInfo") return reinterpret_cast<void *>(info);
    return nullptr;
}

// =====================================================================================
// [MESSAGES] the attached plug-in, messages, features and dataref announcements
// =====================================================================================

void simhost_plugin_attach(void (*receive)(XPLMPluginID from, int message, void *param)) {
    sh_state &s = sh();
    s.receive = receive;
    s.plugin_enabled = 0;
}

void simhost_plugin_set_enabled(int enabled) { sh().plugin_enabled = enabled != 0 ? 1 : 0; }

int simhost_plugin_enabled() { return sh().plugin_enabled; }

// param is passed through as a pointer-sized integer; a dropped message only raises the dropped
// count.
void simhost_send_message(int message, intptr_t param) {
    sh_state &s = sh();
    if (s.receive == nullptr || s.plugin_enabled == 0) {
        s.dropped++;
        return;
    }
    s.receive(kPluginXPlane, message, reinterpret_cast<void *>(param));
}

int simhost_messages_dropped() { return sh().dropped; }

// Only the dataref-notification feature exists, and only from kVersionDatarefNotifications on.
static bool sh_feature_known(std::string_view feature) {
    return feature == kFeatureDatarefNotifications && sh().version >= kVersionDatarefNotifications;
}

int XPLMHasFeature(const char *feature) { return feature != nullptr && sh_feature_known(feature) ? 1 : 0; }

// Enabling or disabling is recorded; an unknown feature changes nothing and counts as misuse.
void XPLMEnableFeature(const char *feature, int enable) {
    if (feature == nullptr || !sh_feature_known(feature)) {
        sh_misuse("XPLMEnableFeature: a feature this simulator does not have");
        return;
    }
    sh().wants_dataref_notifications = enable != 0 ? 1 : 0;
}

int simhost_feature_enabled(const char *feature) {
    return feature != nullptr && std::string_view(feature) == kFeatureDatarefNotifications
               ? sh().wants_dataref_notifications
               : 0;
}

// Sends nothing until the plug-in has enabled notifications. The count is raised before sending,
// so an announcement that is dropped still counts.
void simhost_announce_datarefs() {
    sh_state &s = sh();
    if (s.wants_dataref_notifications == 0 || s.version < kVersionDatarefNotifications) return;
    s.announced++;
    s.announced_count = static_cast<int>(s.datarefs.size());
    // The message carries either the dataref count itself or a pointer to announced_count,
    // depending on simhost_set_announce_by_pointer.
    const intptr_t param = s.announce_by_pointer != 0 ? reinterpret_cast<intptr_t>(&s.announced_count)
                                                      : static_cast<intptr_t>(s.announced_count);
    simhost_send_message(XPLM_MSG_DATAREFS_ADDED, param);
}

int simhost_datarefs_announced() { return sh().announced; }

void simhost_set_announce_by_pointer(int by_pointer) { sh().announce_by_pointer = by_pointer != 0 ? 1 : 0; }
