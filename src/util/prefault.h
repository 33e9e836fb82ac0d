// Mapping static tables before the flight loop needs them: the system maps a static table's
// pages only at their first write, and a first configuration, listing or profile would pay
// those page faults inside a tick.
#pragma once

#include <cstddef>

#include "platform/mem.h"

// Maps every page of the object for writing, leaving its contents alone and reading none of
// them, so it may run on the session thread while the main thread uses the object.
inline void prefault(void *object, size_t size) { mem_populate(object, size); }
