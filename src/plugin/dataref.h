// The only places field values touch the simulator: lookup, type query and read.
#pragma once

#include <cstdint>

#include "sdk/xplm.h"

XPLMDataRef dr_find(const char *name);
int32_t dr_types(XPLMDataRef handle);
int32_t dr_read(XPLMDataRef handle, int32_t type, int32_t elem_index, double *out);
