// Monotonic clock for the authentication deadline and the read-cost profiler.
#pragma once

#include <cstdint>

// Nanoseconds of a monotonic clock; any thread, no state.
uint64_t clock_now_ns();
