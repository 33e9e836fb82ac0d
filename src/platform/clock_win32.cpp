// Monotonic clock, Windows side: the performance counter.
#include "platform/clock.h"

#include <windows.h>

uint64_t clock_now_ns() {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return clock_ticks_to_ns(static_cast<uint64_t>(counter.QuadPart), static_cast<uint64_t>(frequency.QuadPart));
}
