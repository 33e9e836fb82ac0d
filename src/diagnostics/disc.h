// Dataref discovery: a client's listing request, the listing on the main thread through the
// simulator's enumeration functions or its dataref list file, and the pages of results.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/records.h"

constexpr int32_t DISC_ENTRIES_MAX = 6000;
constexpr int32_t DISC_PAGE_MAX = 64;

void disc_init();
void disc_request(const char *filter);                    // session thread
int disc_take_request(char *filter_out, size_t cap);      // main thread
void disc_run(const char *filter);                        // main thread
void disc_add(const char *name, int32_t type, int32_t writable, const char *filter);
int32_t disc_take_page(disc_entry *out, int32_t max, int32_t *more); // session thread

// Forgets the enumeration functions found at the first listing, so the next listing looks
// them up again, as a freshly loaded plug-in does. For tests, where one process plays many
// plug-in loads.
void disc_forget_symbols();
