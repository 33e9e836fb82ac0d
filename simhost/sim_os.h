// What corvane-sim does differently on each operating system: loading the plug-in library as
// the simulator does, reading standard input, and ending cleanly when asked to. One source file
// per platform beside this header.
#pragma once

#include <cstddef>
#include <string>

// Called first: standard output carries the simulator's log byte for byte (no CR added before
// each LF on Windows).
void sim_os_init();

// The plug-in's folder for this platform under Resources/plugins/CorvanePlugin/.
const char *sim_os_plugin_arch();

// Loads the plug-in library; null with the system's reason in *error.
void *sim_os_library_open(const std::string &path, std::string *error);
void *sim_os_library_symbol(void *library, const char *name);
void sim_os_library_close(void *library);

// From now on an interrupt (Ctrl-C), a termination request or the console closing makes
// sim_os_quit_requested() true; the main loop then disables and stops the plug-in.
void sim_os_watch_quit_requests();
bool sim_os_quit_requested();

// Reads standard input: bytes read (> 0), 0 when nothing came within the wait, -1 at its end
// or on failure. Where a read cannot wait with a limit it blocks; see sim_os_input_can_wait.
long sim_os_read_input(char *buf, size_t cap, int wait_ms);
// Whether sim_os_read_input honours its wait, so that the reader thread can be joined.
bool sim_os_input_can_wait();
