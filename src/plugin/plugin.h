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
// first touch. Called at enable; contents stay as they are.
void tick_prepare();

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
