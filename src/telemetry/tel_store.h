// The frame store: merged telemetry samples, keyframe flag and request, and the epoch,
// handed from the simulator's main thread to the session thread.
#pragma once

#include <cstdint>

#include "protocol/records.h"

constexpr int32_t TEL_STORE_CAP = 640;

void tel_init();    // empties the store (the epoch stays)
void tel_destroy();
// Writes the next pages of what a publish writes ahead of its first use, at most max_pages,
// under the store's lock; returns the pages written, 0 once all were. Main thread.
int32_t tel_warm_step(int32_t max_pages);
void tel_publish(const tel_sample *samples, int32_t n, int32_t keyframe);
int32_t tel_take(tel_sample *out, int32_t cap, int32_t *kf_out);

// Text reports ({id + TEXT_ID_OFFSET, slot}) carry their text beside the samples: a publish
// copies text_of(slot) into the store, a take copies it into texts_out[slot]. Without a
// text source (tel_publish) text reports are dropped; without texts_out (tel_take) they
// are taken without their text.
typedef const char *(*tel_text_source)(int32_t slot);
void tel_publish_texts(const tel_sample *samples, int32_t n, int32_t keyframe, tel_text_source text_of);
int32_t tel_take_texts(tel_sample *out, int32_t cap, int32_t *kf_out, char (*texts_out)[TEXT_CAP]);
// The stamp of the pass whose samples are published next (main thread, before the publish);
// a take hands out, with the samples, the stamp of the newest publish merged into them.
void tel_set_stamp(double st, int64_t pass);
int32_t tel_take_stamped(tel_sample *out, int32_t cap, int32_t *kf_out, char (*texts_out)[TEXT_CAP],
                         proto_stamp *stamp_out);
void tel_request_keyframe();
int32_t tel_take_keyframe_request();
void tel_set_epoch(int32_t epoch);
int32_t tel_epoch();
