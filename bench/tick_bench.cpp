// Cost of one flight-loop tick on the simulator's main thread, with a full table of 256
// float fields on the stand-in simulator: once with every value moving (all emitted), once
// with nothing moving (the deadband keeps everything off the wire).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "plugin/dataref.h"
#include "plugin/plugin.h"
#include "protocol/records.h"
#include "simhost.h"
#include "telemetry/fields.h"
#include "telemetry/tel_store.h"

namespace {

constexpr int FIELD_COUNT = 256;

std::vector<XPLMDataRef> setup_fields() {
    simhost_reset();
    tel_init();
    std::vector<XPLMDataRef> refs;
    fields_clear();
    for (int i = 0; i < FIELD_COUNT; ++i) {
        std::string name = "bench/float/" + std::to_string(i);
        refs.push_back(simhost_dataref_add(name.c_str(), xplmType_Float, 0));
        simhost_dataref_set_float(refs.back(), static_cast<float>(i));
        fields_add(name.c_str(), xplmType_Float, 20.0, 0.0, 0, FIELDS_BASE_RATE_HZ);
    }
    fields_resolve(dr_find, dr_types);
    return refs;
}

// The session thread empties the store about every pass; do the same outside the timing.
void drain_store() {
    static tel_sample out[TEL_STORE_CAP];
    int32_t kf = 0;
    (void)tel_take(out, TEL_STORE_CAP, &kf);
}

void BM_TickAllFieldsChanging(benchmark::State &state) {
    std::vector<XPLMDataRef> refs = setup_fields();
    float v = 0.0f;
    for (auto _ : state) {
        state.PauseTiming();
        v += 1.0f;
        for (XPLMDataRef r : refs) simhost_dataref_set_float(r, v);
        drain_store();
        state.ResumeTiming();
        benchmark::DoNotOptimize(flight_loop_tick(0.05f, 0.05f, 0, nullptr));
    }
    state.counters["fields"] = FIELD_COUNT;
}
BENCHMARK(BM_TickAllFieldsChanging);

void BM_TickNoFieldChanging(benchmark::State &state) {
    setup_fields();
    flight_loop_tick(0.05f, 0.05f, 0, nullptr); // first pass emits everything once
    for (auto _ : state) {
        state.PauseTiming();
        drain_store();
        state.ResumeTiming();
        benchmark::DoNotOptimize(flight_loop_tick(0.05f, 0.05f, 0, nullptr));
    }
    state.counters["fields"] = FIELD_COUNT;
}
BENCHMARK(BM_TickNoFieldChanging);

} // namespace

BENCHMARK_MAIN();
