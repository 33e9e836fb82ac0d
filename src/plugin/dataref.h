// The only places field values touch the simulator: lookup, type query and read.
#pragma once

#include <cstdint>

#include "sdk/xplm.h"
#include "telemetry/fields.h"

XPLMDataRef dr_find(const char *name);
int32_t dr_types(XPLMDataRef handle);
// The field table's reader of the simulator's values: the sampling pass recognises it and
// makes its getter calls inline, one per field.
inline constexpr value_reader dr_read = fields_read_sdk;
// The element count of an array dataref (type 8 or 16): the simulator's answer to a read
// without a destination; -1 for other types.
int32_t dr_array_size(XPLMDataRef handle, int32_t type);
// The text reader of byte-data fields: at most cap - 1 bytes from the start of the data into
// out, the simulator's count clamped to that range, NUL-terminated; returns the count.
int32_t dr_read_bytes(XPLMDataRef handle, char *out, int32_t cap);

// Reads a byte-data dataref by name as text into out (capacity cap >= 1): at most cap - 1
// bytes, the simulator's count clamped to that range, always NUL-terminated; empty when
// the simulator has no such dataref.
void dr_read_text(const char *name, char *out, int32_t cap);
