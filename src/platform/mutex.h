// Locks for the stores the two threads share. One source file per platform.
//
// A lock is an object in static storage whose zero bytes are an unlocked lock on every
// platform we build for (glibc's PTHREAD_MUTEX_INITIALIZER, Win32's SRWLOCK_INIT). So a lock
// always exists: a store call before the first start or after a stop is safe. Create and
// destroy bracket the span in which the platform may hold resources for it; after a destroy
// the object is a fresh unlocked lock again.
#pragma once

struct plat_mutex {
    alignas(8) unsigned char opaque[48];
};

int mutex_create(plat_mutex *m);  // 0; the lock is ready (idempotent)
void mutex_destroy(plat_mutex *m); // releases what the platform holds; stays usable
void mutex_lock(plat_mutex *m);
void mutex_unlock(plat_mutex *m);

// Holds a lock for one scope.
class mutex_guard {
public:
    explicit mutex_guard(plat_mutex *m) : m_(m) { mutex_lock(m_); }
    ~mutex_guard() { mutex_unlock(m_); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;

private:
    plat_mutex *m_;
};
