// Threads, POSIX side.
#include "platform/thread.h"

#include "platform/fault.h"

#include <pthread.h>

#include <cstdlib>
#include <new>

namespace {
// The record carries fn and arg through the single pointer the thread entry receives; it is on the
// heap because the new thread may first run after thread_start has returned.
struct thread_start_record {
    thread_fn fn;
    void *arg;
};
} // namespace

static_assert(sizeof(pthread_t) <= sizeof(uint64_t), "thread id does not fit");

// Copies fn and arg out and frees the record before fn runs, so a thread whose fn never returns
// still releases it; fn's result is dropped.
static void *thread_trampoline(void *p) {
    auto *rec = static_cast<thread_start_record *>(p);
    thread_fn fn = rec->fn;
    void *arg = rec->arg;
    std::free(rec);
    (void)fn(arg);
    return nullptr;
}

int thread_start(plat_thread *t, thread_fn fn, void *arg) {
    if (fault_hit(FAULT_THREAD_START)) return -1;
    auto *rec = static_cast<thread_start_record *>(std::malloc(sizeof(thread_start_record)));
    if (rec == nullptr) return -1;
    rec->fn = fn;
    rec->arg = arg;
    pthread_t id;
    // On failure no thread owns the record, so it is freed here, and t is left unchanged.
    if (pthread_create(&id, nullptr, thread_trampoline, rec) != 0) {
        std::free(rec);
        return -1;
    }
    t->native = static_cast<uint64_t>(id);
    t->running = 1;
    return 0;
}

void thread_join(plat_thread *t) {
    if (!t->running) return;
    (void)pthread_join(static_cast<pthread_t>(t->native), nullptr);
    t->native = 0;
    t->running = 0;
}
