// The stand-in simulator: an in-process implementation of every simulator function the
// plug-in calls, plus the controls that tests and corvane-sim use to play the simulator.
// Everything here runs on one thread, the simulator's main thread.
#pragma once

#include <cstdint>
#include <string>

#include "sdk/xplm.h"

// Forgets every dataref, command, handler, flight loop, symbol setting, log line and misuse
// record, and resets the virtual clock and the frame counter; the simulator folder, the
// version and the enumeration switch go back to their defaults (none, 12100, available).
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
