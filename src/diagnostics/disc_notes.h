// Units and descriptions for the datarefs of a listing, from the simulator's dataref list file:
// the session thread looks up each page's names as it formats the page, so the main thread
// never reads the file for them and the listed entries carry no texts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/records.h"

// Lines of the list file indexed per plug-in run (X-Plane 12.1 ships 5,637); the datarefs of
// lines past them are listed without notes.
constexpr int32_t DISC_NOTES_INDEXED_MAX = 16384;
constexpr size_t DISC_NOTES_PATH_CAP = 1200; // as the listing's own path of the file

// At every enable (through disc_init): creates the lock once, and makes the next page build
// the index afresh, so a simulator updated between two runs is read again.
void disc_notes_init();

// Main thread, at the start of each listing: the list file of the simulator being listed
// (XPLMGetSystemPath is the main thread's to call); empty or null when there is none.
void disc_notes_set_file(const char *path);

// Session thread: the notes of a page's n entries (n at most DISC_PAGE_MAX), in the module's
// own storage, valid until the next call. A name the file does not list gets empty texts,
// and so does every name when there is no file. The first page after an enable, or after the
// file changed its path or size, builds the index (one pass over the file).
const disc_note *disc_notes_for_page(const disc_entry *page, int32_t n);

// One line of the list file (up to its line feed or NUL): its name, the first
// whitespace-delimited word cut to name_cap - 1 bytes, and, when the line is the tab-separated
// "name, type, writable, units, description", the units and the description, trimmed and cut
// to their capacities. 1 when the word holds a '/' (a dataref's line), else 0.
int disc_notes_parse_line(const char *line, char *name, size_t name_cap, disc_note *note);
