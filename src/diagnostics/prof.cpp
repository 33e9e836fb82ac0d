// Read-cost profiler: a client's profile request waits here for the flight loop, which times
// repeated reads of every available field; the session thread takes the results in pages.
#include "diagnostics/prof.h"

#include "platform/mutex.h"
#include "platform/clock.h"
#include "util/paging.h"

static_assert(PROF_RESULTS_MAX >= FIELDS_MAX, "one result for every field the table can hold");

static struct {
    plat_mutex lock;
    int32_t lock_created;
    int32_t pending;
    int32_t iterations; // at least 1 while a request is pending
    prof_result results[PROF_RESULTS_MAX];
    int32_t count;
    int32_t cursor; // next result to hand out
} prof;

void prof_init() {
    if (prof.lock_created == 0) {
        (void)mutex_create(&prof.lock);
        prof.lock_created = 1;
    }
    mutex_guard guard(&prof.lock);
    prof.pending = 0;
    prof.count = 0;
    prof.cursor = 0;
}

void prof_request(int32_t iterations) {
    mutex_guard guard(&prof.lock);
    prof.iterations = iterations < 1 ? 1 : iterations;
    prof.pending = 1;
}

int prof_take_request(int32_t *iterations) {
    mutex_guard guard(&prof.lock);
    if (prof.pending == 0) return 0;
    if (iterations != nullptr) *iterations = prof.iterations;
    prof.pending = 0;
    return 1;
}

void prof_run(value_reader reader, int32_t iterations) {
    {
        mutex_guard guard(&prof.lock);
        prof.count = 0;
        prof.cursor = 0;
    }
    double divisor = iterations > 0 ? static_cast<double>(iterations) : 1.0;
    int32_t fields = fields_count();
    for (int32_t id = 0; id < fields; id++) {
        if (fields_avail(id) == 0) continue;
        double scratch = 0.0;
        // One clock reading on each side of the whole run spreads the clock's own cost over
        // every read and includes the table lookup and dispatch a real sampling pass pays.
        uint64_t t0_ns = clock_now_ns();
        for (int32_t i = 0; i < iterations; i++) (void)fields_read_one(id, reader, &scratch);
        uint64_t t1_ns = clock_now_ns();
        double mean_ns = static_cast<double>(t1_ns - t0_ns) / divisor;
        mutex_guard guard(&prof.lock);
        if (prof.count < PROF_RESULTS_MAX) prof.results[prof.count++] = prof_result{id, mean_ns};
    }
}

int32_t prof_take_page(prof_result *out, int32_t max, int32_t *more) {
    mutex_guard guard(&prof.lock);
    return paging_take(prof.results, &prof.count, &prof.cursor, out, max, more);
}
