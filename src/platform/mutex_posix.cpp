// Locks, POSIX side.
#include "platform/mutex.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

static_assert(sizeof(pthread_mutex_t) <= sizeof(plat_mutex::opaque), "lock storage too small");
static_assert(alignof(pthread_mutex_t) <= 8, "lock storage under-aligned");

static pthread_mutex_t *mutex_native(plat_mutex *m) { return reinterpret_cast<pthread_mutex_t *>(m->opaque); }

int mutex_create(plat_mutex *m) {
    // The storage already is an initialised lock; nothing to allocate on this platform.
    (void)m;
    return 0;
}

void mutex_destroy(plat_mutex *m) {
    // A default glibc mutex holds no resources; resetting it keeps a later lock call safe.
    static const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    std::memcpy(mutex_native(m), &fresh, sizeof fresh);
}

void mutex_lock(plat_mutex *m) {
    // A lock that cannot be taken is a broken process; carrying on would corrupt the stores.
    if (pthread_mutex_lock(mutex_native(m)) != 0) std::abort();
}

void mutex_unlock(plat_mutex *m) { (void)pthread_mutex_unlock(mutex_native(m)); }
