// Monotonic clock, POSIX side.
#include "platform/clock.h"

#include <time.h>

uint64_t clock_now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole seconds scaled to nanoseconds plus the remainder: 2 s and 500 ns give 2000000500.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
