// The field table: the configured datarefs with their element, type, rate and deadband
// settings and sampling state, and the sampling pass over them. Main thread only.
#pragma once

#include <cstdint>

#include "protocol/records.h"
#include "sdk/xplm.h"

constexpr int32_t FIELDS_MAX = 256;
constexpr double FIELDS_BASE_RATE_HZ = 20.0;
// Fields sampled on every simulator frame: each costs every frame what a 20 Hz field costs
// every third to seventh, so they are few. Frame fields beyond these are refused.
constexpr int32_t FIELDS_FRAME_MAX = 64;

// Reads one value as a double; 1 when it read, 0 when it read nothing (out untouched).
typedef int32_t (*value_reader)(XPLMDataRef handle, int32_t type, int32_t elem_index, double *out);
// Reads a byte-data dataref into out (capacity cap): returns the bytes written, 0 to cap - 1.
typedef int32_t (*text_reader)(XPLMDataRef handle, char *out, int32_t cap);
typedef XPLMDataRef (*dataref_find_fn)(const char *name);
// The element count of an array dataref read as the given array type; negative when unknown.
typedef int32_t (*dataref_size_fn)(XPLMDataRef handle, int32_t type);
typedef int32_t (*dataref_types_fn)(XPLMDataRef handle);

// The simulator's own reader: one getter call by type; arrays read one element (a negative
// index reads element 0) and an element past the end reads as 0; byte data reads nothing.
// The sampling pass inlines it when handed this very function.
int32_t fields_read_sdk(XPLMDataRef handle, int32_t type, int32_t elem_index, double *out);

void fields_clear();
void fields_prepare(); // maps the table's pages; the table stays as it is
// Writes the next pages of the table ahead of its first use, at most max_pages; returns the
// pages written, 0 once all were (prefault_write_step). Main thread.
int32_t fields_warm_step(int32_t max_pages);
int32_t fields_add(const char *name, int32_t type, double hz, double eps, int32_t peak, double base_rate);
// Makes a field added last a frame field: read by the frame pass on every frame, never due on
// the 20 Hz pass (keyframes still carry it). Returns 1, or 0 when FIELDS_FRAME_MAX frame
// fields were taken already: the field is then refused and never becomes available.
int32_t fields_set_frame(int32_t id);
// The available frame fields: 0 when the table has none and no frame pass is needed.
int32_t fields_frame_count();
void fields_resolve(dataref_find_fn find, dataref_types_fn types);
// Looks up again the fields that are not available, from *cursor on, with at most max_lookups
// calls of find, so a sweep over a full table can be spread over ticks. A field found takes
// its handle and type as fields_resolve would give them; fields already available keep theirs.
// Advances *cursor (fields_count() once the sweep is through); returns the fields found.
int32_t fields_resolve_missing(dataref_find_fn find, dataref_types_fn types, int32_t *cursor, int32_t max_lookups);
int32_t fields_count();
int32_t fields_type(int32_t id);
int32_t fields_avail(int32_t id);
int32_t fields_read_one(int32_t id, value_reader reader, double *out);
// The element count of an available field read as an array (type 8 or 16), asked of the
// simulator through size; -1 for other fields or when the simulator does not say.
int32_t fields_array_size(int32_t id, dataref_size_fn size);

// One sampling pass; returns the records written to out. A byte-data field is read through
// the text reader set below (never, while none is set) and reported as {id + TEXT_ID_OFFSET,
// text slot}; its text is then fields_text(slot) until the slot's next report.
int32_t fields_sample(value_reader reader, int32_t keyframe, tel_sample *out, int32_t cap);
// The frame pass: reads every available frame field with the simulator's own reader and
// writes the records its deadband and peak let through, as a due 20 Hz pass would.
int32_t fields_sample_frame(tel_sample *out, int32_t cap);
void fields_set_text_reader(text_reader reader);
const char *fields_text(int32_t slot);
