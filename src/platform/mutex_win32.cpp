// Locks, Windows side: slim reader/writer locks, always taken exclusively.
#include "platform/mutex.h"

#include <windows.h>

#include <cstring>

static_assert(sizeof(SRWLOCK) <= sizeof(plat_mutex::opaque), "lock storage too small");
static_assert(alignof(SRWLOCK) <= 8, "lock storage under-aligned");

static SRWLOCK *mutex_native(plat_mutex *m) { return reinterpret_cast<SRWLOCK *>(m->opaque); }

int mutex_create(plat_mutex *m) {
    // All-zero bytes are an unlocked SRWLOCK; a lock holds nothing to allocate.
    (void)m;
    return 0;
}

void mutex_destroy(plat_mutex *m) {
    // An SRWLOCK owns no resources; zeroing it leaves a fresh lock for a later call.
    std::memset(mutex_native(m), 0, sizeof(SRWLOCK));
}

void mutex_lock(plat_mutex *m) { AcquireSRWLockExclusive(mutex_native(m)); }

void mutex_unlock(plat_mutex *m) { ReleaseSRWLockExclusive(mutex_native(m)); }
