// Mapping static tables before the flight loop needs them: the system maps a static table's
// pages only at their first write, and a first configuration, listing or profile would pay
// those page faults inside a tick.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/mem.h"

// Maps every page of the object for writing, leaving its contents alone and reading none of
// them, so it may run on the session thread while the main thread uses the object.
inline void prefault(void *object, size_t size) { mem_populate(object, size); }

// Page granularity of the write step: the smallest page either system uses for static data.
constexpr size_t PREFAULT_PAGE = 4096;

// Writes the first byte of the object on each page back as it is, at most max_pages pages a
// call, going on from *cursor (a byte offset into the object); returns the pages written, 0
// once *cursor has reached size. Mapped pages can still cost their first write dearly (a
// virtual machine learns of it only then: about 5 µs a page, against a tenth of that for any
// later one), so the thread that writes the object pays it ahead, in steps small enough for
// a tick. Only a thread entitled to write the object may call it.
inline int32_t prefault_write_step(void *object, size_t size, size_t *cursor, int32_t max_pages) {
    volatile unsigned char *bytes = static_cast<volatile unsigned char *>(object);
    const uintptr_t base = reinterpret_cast<uintptr_t>(object);
    int32_t written = 0;
    size_t at = *cursor;
    while (at < size && written < max_pages) {
        bytes[at] = bytes[at];
        ++written;
        // The next page's first byte, wherever the object starts within its first page.
        at = static_cast<size_t>(((base + at) & ~(uintptr_t{PREFAULT_PAGE} - 1)) + PREFAULT_PAGE - base);
    }
    *cursor = at < size ? at : size;
    return written;
}
