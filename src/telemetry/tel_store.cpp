// The frame store: samples published on the main thread wait here, merged by id, until
// the session thread takes them as one tel line.
#include "telemetry/tel_store.h"

#include "transport/mutex.h"
#include "util/assert.h"

// Field ids 0..255 and their peak ids are all the ids a publish can carry.
static_assert(TEL_STORE_CAP >= 512, "the store must hold one entry for every value and peak id");

static struct {
    plat_mutex lock;
    tel_sample samples[TEL_STORE_CAP]; // in order of first publication since the last take
    int32_t count;
    int32_t keyframe;         // a keyframe batch waits to be reported
    int32_t keyframe_request; // the flight loop owes a keyframe pass
    int32_t epoch;            // outlives every start and stop
} tel;

void tel_init() {
    (void)mutex_create(&tel.lock);
    mutex_guard guard(&tel.lock);
    tel.count = 0;
    tel.keyframe = 0;
    tel.keyframe_request = 0;
}

void tel_destroy() { mutex_destroy(&tel.lock); }

void tel_publish(const tel_sample *samples, int32_t n, int32_t keyframe) {
    mutex_guard guard(&tel.lock);
    for (int32_t i = 0; samples != nullptr && i < n; i++) {
        const tel_sample &s = samples[i];
        int32_t at = 0;
        while (at < tel.count && tel.samples[at].id != s.id) at++;
        if (at < tel.count) {
            tel.samples[at].value = s.value;
        } else if (tel.count < TEL_STORE_CAP) {
            tel.samples[tel.count++] = s;
        }
        // A full store drops new ids; with at most 512 ids it never fills.
    }
    if (keyframe != 0) tel.keyframe = 1;
}

int32_t tel_take(tel_sample *out, int32_t cap, int32_t *kf_out) {
    mutex_guard guard(&tel.lock);
    int32_t n = tel.count < cap ? tel.count : cap;
    if (out == nullptr || n < 0) n = 0;
    for (int32_t i = 0; i < n; i++) out[i] = tel.samples[i];
    if (kf_out != nullptr) *kf_out = tel.keyframe;
    tel.count = 0;
    tel.keyframe = 0;
    CORVANE_ASSERT(n <= TEL_STORE_CAP);
    return n;
}

void tel_request_keyframe() {
    mutex_guard guard(&tel.lock);
    tel.keyframe_request = 1;
}

int32_t tel_take_keyframe_request() {
    mutex_guard guard(&tel.lock);
    int32_t requested = tel.keyframe_request;
    tel.keyframe_request = 0;
    return requested;
}

void tel_set_epoch(int32_t epoch) {
    mutex_guard guard(&tel.lock);
    tel.epoch = epoch;
}

int32_t tel_epoch() {
    mutex_guard guard(&tel.lock);
    return tel.epoch;
}
