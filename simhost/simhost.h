// The stand-in simulator: an in-process implementation of every simulator function the
// plug-in calls, plus the controls that tests and corvane-sim use to play the simulator.
// Everything here runs on one thread, the simulator's main thread.
#pragma once

#include <cstdint>
#include <string>

#include "sdk/xplm.h"

// Forgets every dataref, command, handler, flight loop, symbol setting, log line and misuse
// record, the attached plug-in, its features and the dropped-message count, and resets the
// virtual clock and the frame counter; the simulator folder, the version and the enumeration
// switch go back to their defaults (none, 12100, available).
// The log sink stays: it belongs to the program running the simulator, not to a test.
void simhost_reset();

// ---- datarefs ----
// Registers a dataref offering the given type bits (several at once allowed) and returns
// its handle; a name registered again returns the existing handle with the new types.
// Handles stay valid until simhost_reset.
XPLMDataRef simhost_dataref_add(const char *name, int types, int writable);
// A dataref holds one scalar and one array; every getter the dataref offers reads them
// converted to its own type, as the simulator's multi-type datarefs do.
void simhost_dataref_set_int(XPLMDataRef ref, int value);
void simhost_dataref_set_float(XPLMDataRef ref, float value);
void simhost_dataref_set_double(XPLMDataRef ref, double value);
// Sets a whole array; its size becomes n. Reads past the end copy nothing.
void simhost_dataref_set_floats(XPLMDataRef ref, const float *values, int n);
void simhost_dataref_set_ints(XPLMDataRef ref, const int *values, int n);
void simhost_dataref_set_float_at(XPLMDataRef ref, int index, float value); // grows the array
void simhost_dataref_set_int_at(XPLMDataRef ref, int index, int value);
void simhost_dataref_set_bytes(XPLMDataRef ref, const void *bytes, int n);
// Makes XPLMGetDatab report this count whatever it copied (for odd simulators); -2 restores.
void simhost_dataref_force_byte_count(XPLMDataRef ref, int count);
// Counts every read call made on the dataref (scalar, array or bytes).
int64_t simhost_dataref_reads(XPLMDataRef ref);
int simhost_dataref_count();

// Registers every dataref of an X-Plane DataRefs.txt with its types and array sizes;
// values are 0 or empty. Returns the number registered, -1 when the file cannot be read.
int simhost_load_datarefs_file(const char *path);

// ---- commands ----
XPLMCommandRef simhost_command_add(const char *name); // a name added again keeps its handle
int simhost_load_commands_file(const char *path);    // X-Plane Commands.txt; count or -1
// Runs one phase of a command as the simulator does when a user presses its key: handlers
// registered with before = 1 first (one returning 0 stops the command there), then the
// simulator's own work, then the handlers registered with before = 0. Handlers run in
// the order they were registered. Returns 1 unless a before handler stopped it.
int simhost_command_phase(XPLMCommandRef cmd, XPLMCommandPhase phase);
// Runs the begin phase, then the end phase.
int simhost_command_once(XPLMCommandRef cmd);
int simhost_command_handler_count(XPLMCommandRef cmd);
// How many phases reached the simulator's own work (a stopped command does not).
int64_t simhost_command_work_count(XPLMCommandRef cmd);

// ---- flight loops and the frame loop ----
// Runs one frame of dt seconds on the virtual clock: every due flight-loop callback is
// called with its elapsed times and rescheduled by its result (> 0 seconds from now,
// < 0 frames from now, 0 stops it; the result wins over a schedule the callback made of
// its own loop). Loops of the phase before the flight model run first. A loop never
// called counts its first elapsed time, and a schedule relative to its last call, from
// its creation.
void simhost_run_frame(double dt_s);
// Runs frames of dt until seconds have passed on the virtual clock.
void simhost_run_for(double seconds, double dt_s);
double simhost_now_s();
int64_t simhost_frame_count(); // frames run since the last reset
int simhost_flight_loop_count(); // created and not destroyed
int simhost_flight_loop_scheduled_count(); // of those, the ones that will be called again
// Seconds from now until the earliest scheduled callback is due: 0 when one waits for the
// next frame, -1 when none is scheduled. A real-time driver sleeps this long between frames.
double simhost_next_due_s();
// Runs frames as a simulator at fps frames a second does, for seconds of virtual time:
// frame k starts at k / fps after the first call's time, moved by a uniform random jitter
// of at most jitter_ms either way (the same for the same seed), and never before the frame
// before it; each frame's dt is the time since the previous frame's start.
void simhost_run_frames_at(double fps, double jitter_ms, double seconds, uint32_t seed);
// The jitter of frame k under a seed, in seconds within [-jitter_ms, +jitter_ms] / 1000: a
// pure function, so corvane-sim's real-time frames and the frames above draw the same.
double simhost_frame_jitter_s(uint32_t seed, int64_t frame, double jitter_ms);

// ---- the plug-in and its messages ----
// The simulator's view of the one plug-in it runs: its message entry point, and whether it
// is enabled (a plug-in starts disabled; the simulator enables it after XPluginStart).
void simhost_plugin_attach(void (*receive)(XPLMPluginID from, int message, void *param));
void simhost_plugin_set_enabled(int enabled);
int simhost_plugin_enabled();
// Sends a message from the simulator (plug-in id 0). It reaches the plug-in only while it
// is attached and enabled, as the simulator sends messages to enabled plug-ins only; any
// other is dropped and counted.
void simhost_send_message(int message, intptr_t param);
int simhost_messages_dropped();

// ---- features ----
// The simulator knows "XPLM_WANTS_DATAREF_NOTIFICATIONS" from version 12040 on (see
// simhost_set_version); XPLMHasFeature answers for it and nothing else. Enabling a feature
// the simulator does not know is ignored and recorded as misuse.
int simhost_feature_enabled(const char *feature);
// Announces datarefs added since start-up, as a simulator does after another plug-in
// created some: XPLM_MSG_DATAREFS_ADDED with the dataref count as its parameter, through
// simhost_send_message, when the version knows the feature and the plug-in enabled it.
// Nothing otherwise. Call it after simhost_dataref_add.
void simhost_announce_datarefs();
// How many of those announcements were sent (delivered or dropped).
int simhost_datarefs_announced();
// 1: announce with a pointer to the count instead, as some simulator versions do (the
// pointed-to count lives until the next announcement); 0 (the default): the count itself.
void simhost_set_announce_by_pointer(int by_pointer);

// ---- simulator settings ----
void simhost_set_enumeration(int available); // XPLMFindSymbol finds the three or nothing
void simhost_set_version(int xplane_version);
// The simulator folder; a separator is appended when missing. Empty means none.
void simhost_set_root(const char *dir);
const char *simhost_root();

// ---- log ----
const std::string &simhost_log();
void simhost_log_clear();
// Called with every XPLMDebugString text as it is written (corvane-sim prints it).
void simhost_set_log_sink(void (*sink)(const char *text));

// ---- misuse ----
// Calls the real simulator would not survive or would reject (an unknown or destroyed
// handle, a record of the wrong size, unregistering what was never registered) are
// ignored here and recorded, one line each, so tests can insist there were none.
int simhost_misuse_count();
const std::string &simhost_misuse_log();
