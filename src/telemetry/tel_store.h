// The frame store: merged telemetry samples, keyframe flag and request, and the epoch,
// handed from the simulator's main thread to the session thread.
#pragma once

#include <cstdint>

#include "protocol/records.h"

constexpr int32_t TEL_STORE_CAP = 640;

void tel_init();    // empties the store (the epoch stays)
void tel_destroy();
void tel_publish(const tel_sample *samples, int32_t n, int32_t keyframe);
int32_t tel_take(tel_sample *out, int32_t cap, int32_t *kf_out);
void tel_request_keyframe();
int32_t tel_take_keyframe_request();
void tel_set_epoch(int32_t epoch);
int32_t tel_epoch();
