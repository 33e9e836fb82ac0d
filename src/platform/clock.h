// Monotonic clock for the authentication deadline and the read-cost profiler.
#pragma once

#include <cstdint>

// Nanoseconds of a monotonic clock; any thread, no state.
uint64_t clock_now_ns();

// A counter reading in nanoseconds, for platforms whose clock is a counter with a frequency.
// Whole seconds and the remainder apart: ticks * 1e9 would overflow 64 bits after about
// fifteen minutes of uptime at a 10 MHz counter. The remainder is below the frequency, so
// remainder * 1e9 stays in range for any counter up to 18 GHz.
inline uint64_t clock_ticks_to_ns(uint64_t ticks, uint64_t ticks_per_s) {
    if (ticks_per_s == 0) return 0;
    return ticks / ticks_per_s * 1000000000ull + ticks % ticks_per_s * 1000000000ull / ticks_per_s;
}
