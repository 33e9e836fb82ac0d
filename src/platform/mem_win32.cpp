// Windows: locking a range brings its pages into the working set, committed and writable; it
// is locked and unlocked again in pieces small enough for the default working-set minimum.
#include "platform/mem.h"

#include <windows.h>

#include <cstdint>

void mem_populate(void *begin, size_t bytes) {
    if (begin == nullptr || bytes == 0) return;
    constexpr uintptr_t page = 4096;
    const uintptr_t first = reinterpret_cast<uintptr_t>(begin) & ~(page - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(begin) + bytes;
    constexpr uintptr_t piece = 64 * 1024;
    for (uintptr_t at = first; at < end; at += piece) {
        const SIZE_T len = static_cast<SIZE_T>(end - at < piece ? end - at : piece);
        if (VirtualLock(reinterpret_cast<void *>(at), len)) (void)VirtualUnlock(reinterpret_cast<void *>(at), len);
    }
}
