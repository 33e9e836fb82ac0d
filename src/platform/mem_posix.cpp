// Linux: the kernel maps the pages for writing itself (MADV_POPULATE_WRITE, Linux 5.14 and
// later); on older kernels locking a range maps it the same way, so each piece is locked and
// unlocked again, in pieces small enough for the smallest lock limit (64 KiB).
#include "platform/mem.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

void mem_populate(void *begin, size_t bytes) {
    if (begin == nullptr || bytes == 0) return;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096);
    const uintptr_t first = reinterpret_cast<uintptr_t>(begin) & ~(page - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(begin) + bytes;
    if (madvise(reinterpret_cast<void *>(first), end - first, MADV_POPULATE_WRITE) == 0) return;
    constexpr uintptr_t piece = 64 * 1024;
    for (uintptr_t at = first; at < end; at += piece) {
        const size_t len = static_cast<size_t>(end - at < piece ? end - at : piece);
        if (mlock(reinterpret_cast<void *>(at), len) == 0) (void)munlock(reinterpret_cast<void *>(at), len);
    }
}
