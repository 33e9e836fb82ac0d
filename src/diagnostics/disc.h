// Dataref discovery: a client's listing request, the listing on the main thread through the
// simulator's enumeration functions or its dataref list file, and the pages of results.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/records.h"

constexpr int32_t DISC_ENTRIES_MAX = 6000;
constexpr int32_t DISC_PAGE_MAX = 64;

// Datarefs examined per tick while a listing runs: small enough that a tick stays well under
// a millisecond with X-Plane 12's list, large enough that its 5,637 datarefs take 6 ticks.
constexpr int32_t DISC_EXAMINED_PER_TICK = 1024;

void disc_init();
void disc_prepare(); // any thread: maps the listing's pages
void disc_request(const char *filter);                    // session thread
int disc_take_request(char *filter_out, size_t cap);      // main thread
// Main thread. Starts a listing with the filter, discarding the previous list and any
// listing still running.
void disc_start(const char *filter);
// Main thread: ends a listing under way (its list file closed); at disable and stop, so no
// file stays open while the plug-in is not running.
void disc_end();
// Main thread, once per tick: examines the next datarefs of a running listing. 1 when this
// step made new entries available to the session thread, else 0.
int disc_step();
// Main thread: a whole listing at once, in as many steps as it takes (tests and tools; the
// flight loop steps instead).
void disc_run(const char *filter);
// Appends one dataref to the list at once when it matches the filter (a list holding 6000
// entries takes no more). A running listing gathers its entries a page at a time instead.
void disc_add(const char *name, int32_t type, int32_t writable, const char *filter);
int32_t disc_take_page(disc_entry *out, int32_t max, int32_t *more); // session thread

// Forgets the enumeration functions found at the first listing, so the next listing looks
// them up again, as a freshly loaded plug-in does. For tests, where one process plays many
// plug-in loads.
void disc_forget_symbols();
