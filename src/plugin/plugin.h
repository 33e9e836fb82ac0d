// The plug-in's own identity and the main-thread pieces the entry points share.
#pragma once

#include <cstdint>

#define CORVANE_NAME "Corvane"
#define CORVANE_SIGNATURE "org.corvane.telemetry"
#define CORVANE_DESCRIPTION "Corvane X-Plane telemetry plugin (read-only)."
#define CORVANE_VERSION "0.2.1"
#define CORVANE_ARCH "x86_64"
constexpr int32_t CORVANE_BASE_PORT = 49100;
// For tests only: a base port that replaces CORVANE_BASE_PORT (see lifecycle.cpp).
#define CORVANE_TEST_BASE_PORT_ENV "CORVANE_TEST_BASE_PORT"
constexpr float CORVANE_TICK_S = 0.05f;

// 40 lowercase hex characters fixed at build time.
const char *plugin_build_id();

// The flight-loop callback: applies configurations, serves discovery and profile requests,
// samples and publishes. Returns the next interval.
float flight_loop_tick(float since_call, float since_loop, int counter, void *refcon);

// Maps the pages of every static table the flight loop may use, so no tick pays for their
// first touch. Any thread (the session thread runs it as it starts); contents stay as they are.
void tick_prepare();

// The simulator's time in seconds as the flight loop counts it while the plug-in is enabled;
// it never goes back. Events and stamped lines carry it.
double plugin_sim_time();

// Resets the tick's schedule: the next call is the first of a new run of 20 a second, and the
// pass count starts again.
void tick_reset_schedule();
// The next interval to ask the simulator for, given the time since the last call, keeping the
// calls on a 20-a-second grid: the simulator runs a loop on the first frame after its interval,
// so each call is a little late, and asking for the plain interval every time would lose that
// lateness on every call (15 calls a second at 30 frames a second). *lag_s carries it.
float tick_interval_after(double *lag_s, float since_call);

// Posts a cfgack when the field table's lookups differ from those the client was last told.
void tick_post_cfgack_if_changed();
// Looks unavailable fields and unsubscribed commands up again over the next ticks, a bounded
// number a tick: at once (tick_relookup_now, when the simulator announces new datarefs) or on
// a schedule of retries over the following half minute (after a configuration, an aircraft
// load, an enable).
void tick_relookup_now();
void tick_relookup_schedule();

// Called at enable, once the transport runs: learns the aircraft the simulator already flies,
// whose load message went to a disabled plug-in or before it was enabled.
void messages_enabled();
#define PLUGIN_DATAREF_NOTIFICATIONS "XPLM_WANTS_DATAREF_NOTIFICATIONS"
#define AIRCRAFT_PATH_DATAREF "sim/aircraft/view/acf_relative_path"

// Reads the aircraft's six identity texts, posts the ident line, rewrites the crash marker.
void ident_refresh(int32_t epoch);

// The user-aircraft load counter: 0 at load, raised by each user-aircraft load, never reset
// while the plug-in is loaded. Command subscriptions read it through this address.
const int32_t *plugin_epoch_source();

// Forms "<simulator folder><tail>" into out (1200 bytes); 0 when the simulator names no folder.
constexpr int PLUGIN_PATH_CAP = 1200;
int plugin_file_path(char *out, const char *tail);

#define PLUGIN_PORT_FILE "Resources/plugins/CorvanePlugin/port.txt"
#define PLUGIN_CRASH_MARKER "Resources/plugins/CorvanePlugin/crash-marker.txt"
// The crash marker's text after a clean shutdown that could not delete it; no armed marker
// reads like this, so the next enable reports nothing.
#define PLUGIN_MARKER_DISARMED "clean"
// The log line for a file that could not be written: the user learns why a client finds no
// port file, or why a crash will not be reported.
#define PLUGIN_CANNOT_WRITE(tail) "Corvane: cannot write " tail "\n"

// Writes one log line through the simulator.
void plugin_log(const char *line);
