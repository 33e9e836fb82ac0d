// The event ring from the simulator's main thread to the session thread, and the command
// subscriptions whose handler raises command events.
#pragma once

#include <cstdint>

#include "protocol/records.h"
#include "sdk/xplm.h"

constexpr int32_t EVENTS_RING_CAP = 64;
constexpr int32_t EVENTS_SUBSCRIPTIONS_MAX = 32;

void events_init();                  // empties the ring
// Drops the oldest when full; always 1. It does not wake the session thread: the caller does
// once it has queued everything that belongs with the event, so the session sends it all in
// its usual order (an identity before the event that caused it).
int events_push(const sim_event *e);
int events_pop(sim_event *out);      // 1 with the oldest event, 0 when empty

// Main thread only.
void events_subscribe_command(const char *name, const int32_t *epoch_source);
void events_unsubscribe_all();
int events_command_handler(XPLMCommandRef command, XPLMCommandPhase phase, void *refcon);
