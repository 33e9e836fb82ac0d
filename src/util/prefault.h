// Touching static tables before the flight loop needs them: the system maps a static table's
// pages only at their first write, and a first configuration, listing or profile would pay
// those page faults inside a tick.
#pragma once

#include <cstddef>

constexpr size_t PREFAULT_PAGE_BYTES = 4096;

// Writes every page of the object back with the byte it holds, so its contents stay as they
// are and every page is mapped. Main thread, at enable.
inline void prefault(void *object, size_t size) {
    volatile unsigned char *bytes = static_cast<volatile unsigned char *>(object);
    for (size_t i = 0; i < size; i += PREFAULT_PAGE_BYTES) bytes[i] = bytes[i];
    if (size > 0) bytes[size - 1] = bytes[size - 1];
}
