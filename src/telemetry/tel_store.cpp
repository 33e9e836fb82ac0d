// The frame store: samples published on the main thread wait here, merged by id, until
// the session thread takes them as one tel line.
#include "telemetry/tel_store.h"

#include <cstring>

#include "platform/mutex.h"
#include "util/assert.h"
#include "util/prefault.h"

// Field ids 0..255 and their peak ids are all the ids a publish can carry; a text field has
// a text id in place of its value and peak ids, so 512 entries still hold everything.
static_assert(TEL_STORE_CAP >= 512, "the store must hold one entry for every value and peak id");

// Value ids 0..255 and peak ids 100000..100255 map to 512 keys, so a merge finds an id's
// entry directly instead of scanning the store: a publish of 512 records stays linear while
// the session thread may be waiting for the lock.
constexpr int32_t TEL_KEY_COUNT = 768;
constexpr int32_t TEL_FIELD_IDS = 256;

static struct {
    plat_mutex lock;
    tel_sample samples[TEL_STORE_CAP]; // in order of first publication since the last take
    int32_t count;
    // Where a key's entry was last put; it counts only while that entry still holds the id,
    // so emptying the store needs no reset here.
    int16_t slot_of_key[TEL_KEY_COUNT];
    int32_t keyframe;         // a keyframe batch waits to be reported
    int32_t keyframe_request; // the flight loop owes a keyframe pass
    int32_t epoch;            // outlives every start and stop
    proto_stamp next_stamp;   // the pass being published
    proto_stamp stamp;        // the newest pass merged into what waits
    char texts[TEXT_FIELDS_MAX][TEXT_CAP]; // the latest text published for each text slot
} tel;

static int32_t tel_key(int32_t id) {
    if (id >= 0 && id < TEL_FIELD_IDS) return id;
    if (id >= PEAK_ID_OFFSET && id < PEAK_ID_OFFSET + TEL_FIELD_IDS) return TEL_FIELD_IDS + (id - PEAK_ID_OFFSET);
    if (id >= TEXT_ID_OFFSET && id < TEXT_ID_OFFSET + TEL_FIELD_IDS) return 2 * TEL_FIELD_IDS + (id - TEXT_ID_OFFSET);
    return -1;
}

static int32_t tel_find_locked(int32_t id) {
    int32_t key = tel_key(id);
    if (key >= 0) {
        int32_t at = tel.slot_of_key[key];
        return at < tel.count && tel.samples[at].id == id ? at : -1;
    }
    for (int32_t at = 0; at < tel.count; at++) {
        if (tel.samples[at].id == id) return at;
    }
    return -1;
}

int32_t tel_warm_step(int32_t max_pages) {
    static size_t samples_at, texts_at;
    mutex_guard guard(&tel.lock);
    int32_t written = prefault_write_step(tel.samples, sizeof tel.samples, &samples_at, max_pages);
    written += prefault_write_step(tel.texts, sizeof tel.texts, &texts_at, max_pages - written);
    return written;
}

void tel_init() {
    (void)mutex_create(&tel.lock);
    mutex_guard guard(&tel.lock);
    tel.count = 0;
    tel.keyframe = 0;
    tel.keyframe_request = 0;
}

void tel_destroy() { mutex_destroy(&tel.lock); }

static int32_t tel_text_slot(const tel_sample &s) {
    if (s.id < TEXT_ID_OFFSET || s.id >= TEXT_ID_OFFSET + TEL_FIELD_IDS) return -1;
    const int32_t slot = static_cast<int32_t>(s.value);
    return slot >= 0 && slot < TEXT_FIELDS_MAX ? slot : TEXT_FIELDS_MAX;
}

void tel_publish(const tel_sample *samples, int32_t n, int32_t keyframe) {
    tel_publish_texts(samples, n, keyframe, nullptr);
}

void tel_publish_texts(const tel_sample *samples, int32_t n, int32_t keyframe, tel_text_source text_of) {
    mutex_guard guard(&tel.lock);
    for (int32_t i = 0; samples != nullptr && i < n; i++) {
        const tel_sample &s = samples[i];
        const int32_t slot = tel_text_slot(s);
        if (slot >= 0) {
            // A text report is worth nothing without its text.
            if (text_of == nullptr || slot >= TEXT_FIELDS_MAX) continue;
            const char *text = text_of(slot);
            size_t len = text != nullptr ? std::strlen(text) : 0;
            if (len > TEXT_CAP - 1) len = TEXT_CAP - 1;
            if (len > 0) std::memcpy(tel.texts[slot], text, len);
            tel.texts[slot][len] = '\0';
        }
        int32_t at = tel_find_locked(s.id);
        if (at >= 0) {
            tel.samples[at].value = s.value;
            tel.samples[at].type = s.type;
        } else if (tel.count < TEL_STORE_CAP) {
            int32_t key = tel_key(s.id);
            if (key >= 0) tel.slot_of_key[key] = static_cast<int16_t>(tel.count);
            tel.samples[tel.count++] = s;
        }
        // A full store drops new ids; with at most 512 ids it never fills.
    }
    if (keyframe != 0) tel.keyframe = 1;
    tel.stamp = tel.next_stamp;
}

void tel_set_stamp(double st, int64_t pass) {
    mutex_guard guard(&tel.lock);
    tel.next_stamp = proto_stamp{st, pass};
}

int32_t tel_take(tel_sample *out, int32_t cap, int32_t *kf_out) { return tel_take_texts(out, cap, kf_out, nullptr); }

int32_t tel_take_texts(tel_sample *out, int32_t cap, int32_t *kf_out, char (*texts_out)[TEXT_CAP]) {
    return tel_take_stamped(out, cap, kf_out, texts_out, nullptr);
}

int32_t tel_take_stamped(tel_sample *out, int32_t cap, int32_t *kf_out, char (*texts_out)[TEXT_CAP],
                         proto_stamp *stamp_out) {
    mutex_guard guard(&tel.lock);
    if (stamp_out != nullptr) *stamp_out = tel.stamp;
    int32_t n = tel.count < cap ? tel.count : cap;
    if (out == nullptr || n < 0) n = 0;
    for (int32_t i = 0; i < n; i++) {
        out[i] = tel.samples[i];
        const int32_t slot = tel_text_slot(out[i]);
        if (slot >= 0 && slot < TEXT_FIELDS_MAX && texts_out != nullptr) {
            std::memcpy(texts_out[slot], tel.texts[slot], std::strlen(tel.texts[slot]) + 1);
        }
    }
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
