// Failure injection for tests (see fault.h). The session thread asks while a test arms, so
// the counters are atomics.
#include "platform/fault.h"

#if defined(CORVANE_FAULTS)
#include <atomic>

namespace {
struct fault_plan {
    std::atomic<int32_t> skip{0};
    std::atomic<int32_t> count{0}; // failures still to give; < 0 without end
};
} // namespace

static fault_plan fault_plans[FAULT_POINT_COUNT];

void fault_arm(fault_point point, int32_t skip, int32_t count) {
    fault_plans[point].count.store(0);
    fault_plans[point].skip.store(skip);
    fault_plans[point].count.store(count);
}

void fault_disarm_all() {
    for (fault_plan &p : fault_plans) {
        p.count.store(0);
        p.skip.store(0);
    }
}

int fault_hit(fault_point point) {
    fault_plan &p = fault_plans[point];
    if (p.count.load() == 0) return 0;
    if (p.skip.load() > 0) {
        p.skip.fetch_sub(1);
        return 0;
    }
    int32_t left = p.count.load();
    if (left > 0) p.count.fetch_sub(1);
    return left != 0 ? 1 : 0;
}
#endif
