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
// Subscribes, from *cursor on, the configured commands the simulator did not know when they
// were subscribed, with at most max_lookups lookups; advances *cursor (to the entry count once
// through) and returns how many became subscribed.
int32_t events_retry_commands(int32_t *cursor, int32_t max_lookups);
int32_t events_pending_commands(); // configured commands not yet subscribed
int32_t events_command_count();    // entries, subscribed or not
void events_unsubscribe_all();
int events_command_handler(XPLMCommandRef command, XPLMCommandPhase phase, void *refcon);
// The simulator's time of the last sampling pass, which command events carry (main thread).
void events_set_sim_time(double st);
