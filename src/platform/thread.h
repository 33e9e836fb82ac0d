// The session thread. One source file per platform.
#pragma once

#include <cstdint>

struct plat_thread {
    uint64_t native; // the platform's thread id or handle
    int running;     // 1 from a successful start until the join
};

typedef int (*thread_fn)(void *arg);

// 0 when the thread runs, -1 when it could not be created.
int thread_start(plat_thread *t, thread_fn fn, void *arg);
// Waits without limit for the thread to end and clears the handle; nothing when clear.
void thread_join(plat_thread *t);
