// Read-cost profiler: a client's profile request waits here for the flight loop, which times
// repeated reads of every available field; the session thread takes the results in pages.
//
// A measurement is spread over ticks so that no count, however large, holds the simulator:
// each field is read at most its count or for one slice of time, and each tick measures
// within a fixed budget. The results are handed over together when the last field is done,
// so they page exactly as a measurement made in one go.
#include "diagnostics/prof.h"

#include "platform/clock.h"
#include "platform/mutex.h"
#include "util/paging.h"
#include "util/prefault.h"

static_assert(PROF_RESULTS_MAX >= FIELDS_MAX, "one result for every field the table can hold");
static_assert(PROF_FIELD_SLICE_NS <= PROF_TICK_BUDGET_NS, "a tick's budget holds at least one field");
// Reads between two looks at the clock, at most: a few microseconds of reads at the usual cost.
constexpr int64_t PROF_RUN_MAX = 1024;

// Shared with the session thread under the lock.
static struct {
    plat_mutex lock;
    int32_t lock_created;
    int32_t pending;
    int32_t iterations; // at least 1 while a request is pending
    prof_result results[PROF_RESULTS_MAX];
    int32_t count;
    int32_t cursor; // next result to hand out
    // Raised with every configuration the session stores: results measured under an earlier
    // field table name its ids, which now mean other fields, and are never handed out.
    int32_t table_generation;
} prof;

// The measurement in progress: main thread only.
static struct {
    int32_t running;
    int32_t iterations;
    int32_t next_id; // the next field to measure
    prof_result results[PROF_RESULTS_MAX];
    int32_t count;
    int32_t table_generation; // the table the measurement started under
} prof_work;

void prof_init() {
    if (prof.lock_created == 0) {
        (void)mutex_create(&prof.lock);
        prof.lock_created = 1;
    }
    prof_work.running = 0;
    prof_work.count = 0;
    mutex_guard guard(&prof.lock);
    prof.pending = 0;
    prof.count = 0;
    prof.cursor = 0;
}

void prof_prepare() { prefault(&prof_work, sizeof prof_work); }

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

void prof_table_changed() {
    mutex_guard guard(&prof.lock);
    prof.count = 0;
    prof.cursor = 0;
    prof.table_generation++;
}

void prof_stop() { prof_work.running = 0; }

void prof_start(int32_t iterations) {
    {
        mutex_guard guard(&prof.lock);
        prof.count = 0;
        prof.cursor = 0;
        prof_work.table_generation = prof.table_generation;
    }
    prof_work.running = 1;
    prof_work.iterations = iterations;
    prof_work.next_id = 0;
    prof_work.count = 0;
}

// Reads one field up to `iterations` times, stopping early once its slice of time is used or
// the tick's budget ends (deadline_ns), and returns the mean time per read made. The clock is
// read between runs of reads, never around each one: a run starts at one read and doubles
// while the reads so far say the next run still ends before the slice and the deadline, and no
// run is longer than a fixed number of reads, so one read that turns slow (another plug-in's
// dataref, a page fault) cannot carry the tick far past its budget.
static double prof_measure(int32_t id, value_reader reader, int32_t iterations, uint64_t deadline_ns) {
    double scratch = 0.0;
    const uint64_t t0_ns = clock_now_ns();
    const uint64_t slice_end_ns = t0_ns + PROF_FIELD_SLICE_NS < deadline_ns ? t0_ns + PROF_FIELD_SLICE_NS : deadline_ns;
    uint64_t now_ns = t0_ns;
    int64_t made = 0;
    int64_t run = 1;
    while (made < iterations) {
        int64_t left = iterations - made;
        if (run > left) run = left;
        for (int64_t i = 0; i < run; i++) (void)fields_read_one(id, reader, &scratch);
        made += run;
        now_ns = clock_now_ns();
        if (now_ns >= slice_end_ns) break;
        // Reads so far predict the next run's time; never plan past the slice or the deadline.
        const uint64_t per_read_ns = (now_ns - t0_ns) / static_cast<uint64_t>(made) + 1;
        const int64_t fits = static_cast<int64_t>((slice_end_ns - now_ns) / per_read_ns);
        run = run * 2 < fits ? run * 2 : fits;
        if (run > PROF_RUN_MAX) run = PROF_RUN_MAX;
        if (run < 1) run = 1;
    }
    const uint64_t elapsed_ns = now_ns - t0_ns;
    return made > 0 ? static_cast<double>(elapsed_ns) / static_cast<double>(made) : static_cast<double>(elapsed_ns);
}

int prof_step(value_reader reader) {
    if (prof_work.running == 0) return 0;
    const uint64_t start_ns = clock_now_ns();
    const int32_t fields = fields_count();
    while (prof_work.next_id < fields) {
        // Start a field only when its whole slice still fits this tick's budget.
        if (clock_now_ns() - start_ns + PROF_FIELD_SLICE_NS > PROF_TICK_BUDGET_NS) return 0;
        const int32_t id = prof_work.next_id++;
        if (fields_avail(id) == 0) continue;
        const double mean_ns = prof_measure(id, reader, prof_work.iterations, start_ns + PROF_TICK_BUDGET_NS);
        if (prof_work.count < PROF_RESULTS_MAX) prof_work.results[prof_work.count++] = prof_result{id, mean_ns};
    }
    prof_work.running = 0;
    mutex_guard guard(&prof.lock);
    if (prof_work.table_generation != prof.table_generation) return 0; // measured under another table
    for (int32_t i = 0; i < prof_work.count && prof.count < PROF_RESULTS_MAX; i++) {
        prof.results[prof.count++] = prof_work.results[i];
    }
    return 1;
}

void prof_run(value_reader reader, int32_t iterations) {
    prof_start(iterations);
    while (prof_step(reader) == 0) {
    }
}

int32_t prof_take_page(prof_result *out, int32_t max, int32_t *more) {
    mutex_guard guard(&prof.lock);
    return paging_take(prof.results, &prof.count, &prof.cursor, out, max, more);
}
