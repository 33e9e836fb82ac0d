// Records that cross module and thread boundaries: copied by value, fixed in size.
#pragma once

#include <cstdint>

constexpr int NAME_CAP = 256;          // every dataref and command name: 255 bytes and a NUL
constexpr int32_t PEAK_ID_OFFSET = 100000; // a peak report carries its field's id plus this
// A text report (a byte-data field) carries its field's id plus this; its value is the
// field's text slot, where the text itself waits beside the samples.
constexpr int32_t TEXT_ID_OFFSET = 200000;
constexpr int32_t TEXT_FIELDS_MAX = 32; // text fields beyond these are reported unavailable
constexpr int32_t TEXT_CAP = 256;       // a text value: at most 255 bytes and a NUL

// One requested field of a configuration.
struct field_def {
    char name[NAME_CAP]; // as the client wrote it, element suffix included
    int32_t type;        // requested type code, default 2
    double hz;           // requested rate, default 20.0
    double eps;          // deadband threshold, default 0.0
    int32_t peak;        // 0 none, 1 max, 2 min, 3 largest magnitude
    int32_t frame;       // 1: sampled on every simulator frame instead of at hz
};

// One telemetry report: a field's value (id 0..255) or its peak (id + PEAK_ID_OFFSET).
struct tel_sample {
    int32_t id;
    double value;
    // The type code the value was read as: a float's (2 or 8) may be written as the shortest
    // text of that float; 0 or any other as a double's.
    int32_t type = 0;
};

// Event kinds as the ring carries them.
enum : int32_t {
    EVENT_PLANE_LOADED = 1,
    EVENT_LIVERY_LOADED = 2,
    EVENT_CRASHED = 3,
    EVENT_UNLOADED = 4,
    EVENT_COMMAND = 5,
};

struct sim_event {
    int32_t kind;
    int32_t epoch;
    char text[NAME_CAP]; // livery path or command name; empty otherwise
    // The aircraft index the simulator's message gave (0 the user's aircraft, above 0 other
    // traffic); -1 where the event has none (a crash, a command).
    int32_t acf = -1;
    // The simulator's time at the last sampling pass before the event, in seconds (see
    // proto_stamp); below 0 when none was counted yet.
    double st = -1.0;
};

// When the newest value of a tel line was sampled: the simulator's time in seconds, counted
// by the flight loop while the plug-in is enabled and never going back (pauses included), and
// the number of sampling passes since the plug-in was enabled.
struct proto_stamp {
    double st;
    int64_t pass;
};

// One listed dataref.
struct disc_entry {
    char name[NAME_CAP];
    int32_t type;     // the simulator's type bits; 0 from the list file
    int32_t writable; // 0 from the list file
};

constexpr int DISC_UNITS_CAP = 64;        // a dataref's units: at most 63 bytes and a NUL
constexpr int DISC_DESCRIPTION_CAP = 512; // its description: at most 511 bytes and a NUL

// What the simulator's dataref list file says of a listed dataref, beside its entry: kept
// apart so that the 6000 listed entries do not carry 576 bytes each that only a page needs.
// An empty text: the file says nothing (or does not list the dataref).
struct disc_note {
    char units[DISC_UNITS_CAP];
    char description[DISC_DESCRIPTION_CAP];
};

// One measured field: mean nanoseconds per read.
struct prof_result {
    int32_t id;
    double ns;
};
