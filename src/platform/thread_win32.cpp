// Threads, Windows side. _beginthreadex rather than CreateThread, so the C runtime's per-thread
// state is set up for the thread and released when it ends.
#include "platform/thread.h"

#include "platform/fault.h"

#include <process.h>
#include <windows.h>

#include <cstdlib>

namespace {
struct thread_start_record {
    thread_fn fn;
    void *arg;
};
} // namespace

// The handle travels in plat_thread.native as an integer and is cast back to a HANDLE in
// thread_join.
static_assert(sizeof(HANDLE) <= sizeof(uint64_t), "thread handle does not fit");

// Frees the record before calling fn, as on POSIX; the thread's exit code is always 0 whatever fn
// returns.
static unsigned __stdcall thread_trampoline(void *p) {
    auto *rec = static_cast<thread_start_record *>(p);
    thread_fn fn = rec->fn;
    void *arg = rec->arg;
    std::free(rec);
    (void)fn(arg);
    return 0;
}

int thread_start(plat_thread *t, thread_fn fn, void *arg) {
    if (fault_hit(FAULT_THREAD_START)) return -1;
    auto *rec = static_cast<thread_start_record *>(std::malloc(sizeof(thread_start_record)));
    if (rec == nullptr) return -1;
    rec->fn = fn;
    rec->arg = arg;
    // _beginthreadex reports failure as 0, which is why the check below tests for 0.
    uintptr_t handle = _beginthreadex(nullptr, 0, thread_trampoline, rec, 0, nullptr);
    if (handle == 0) {
        std::free(rec);
        return -1;
    }
    t->native = static_cast<uint64_t>(handle);
    t->running = 1;
    return 0;
}

// Waiting, then closing the handle, releases it; clearing native and running makes a later join
// return at once.
void thread_join(plat_thread *t) {
    if (!t->running) return;
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(t->native));
    (void)WaitForSingleObject(h, INFINITE);
    (void)CloseHandle(h);
    t->native = 0;
    t->running = 0;
}
