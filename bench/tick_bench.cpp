// Cost of one flight-loop tick on the simulator's main thread against the cost of the reads it
// cannot avoid: a tick over N float fields, and a bare loop reading the same N datarefs through
// the same simulator function, in one binary. 16, 64 and 256 fields; every value changing
// (all emitted), none changing (the deadband keeps everything off the wire), and 30 % moving.
// Prints the tick/bare ratio for each case after the table. Figures, never pass/fail.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "plugin/dataref.h"
#include "plugin/plugin.h"
#include "protocol/records.h"
#include "simhost.h"
#include "telemetry/fields.h"
#include "telemetry/tel_store.h"

namespace {

enum motion { ALL_CHANGING = 0, NONE_CHANGING = 1, THIRTY_PERCENT = 2 };
const char *const MOTION_NAMES[] = {"changing", "unchanged", "30%moving"};

std::vector<XPLMDataRef> refs;

void setup_fields(int count, bool frame = false) {
    simhost_reset();
    tel_init();
    refs.clear();
    fields_clear();
    for (int i = 0; i < count; ++i) {
        std::string name = "bench/float/" + std::to_string(i);
        refs.push_back(simhost_dataref_add(name.c_str(), xplmType_Float, 0));
        simhost_dataref_set_float(refs.back(), static_cast<float>(i));
        const int32_t id = fields_add(name.c_str(), xplmType_Float, 20.0, 0.0, 0, FIELDS_BASE_RATE_HZ);
        if (frame) (void)fields_set_frame(id);
    }
    fields_resolve(dr_find, dr_types);
}

// The session thread empties the store about every pass; do the same outside the timing.
void drain_store() {
    static tel_sample out[TEL_STORE_CAP];
    int32_t kf = 0;
    (void)tel_take(out, TEL_STORE_CAP, &kf);
}

// Moves the values as the case says: every field, none, or every field whose index modulo
// 10 is below 3.
void move_values(motion m, float v) {
    if (m == NONE_CHANGING) return;
    for (size_t i = 0; i < refs.size(); i++) {
        if (m == THIRTY_PERCENT && i % 10 >= 3) continue;
        simhost_dataref_set_float(refs[i], v + static_cast<float>(i));
    }
}

// What a tick cannot do without: one read of each dataref through the simulator's function.
__attribute__((noinline)) double bench_bare_pass() {
    double sum = 0.0;
    for (XPLMDataRef r : refs) sum += static_cast<double>(XPLMGetDataf(r));
    return sum;
}

void BM_Tick(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    const motion m = static_cast<motion>(state.range(1));
    setup_fields(count);
    flight_loop_tick(0.05f, 0.05f, 0, nullptr); // the first pass emits everything once
    float v = 0.0f;
    for (auto _ : state) {
        state.PauseTiming();
        v += 1.0f;
        move_values(m, v);
        drain_store();
        state.ResumeTiming();
        benchmark::DoNotOptimize(flight_loop_tick(0.05f, 0.05f, 0, nullptr));
    }
    state.SetLabel(MOTION_NAMES[m]);
}

void BM_BareLoop(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    const motion m = static_cast<motion>(state.range(1));
    setup_fields(count);
    float v = 0.0f;
    for (auto _ : state) {
        state.PauseTiming();
        v += 1.0f;
        move_values(m, v);
        state.ResumeTiming();
        benchmark::DoNotOptimize(bench_bare_pass());
    }
    state.SetLabel(MOTION_NAMES[m]);
}

// The frame pass over N frame fields (floats): what every simulator frame costs while a
// configuration has them, against the same bare loop.
void BM_FramePass(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    const motion m = static_cast<motion>(state.range(1));
    setup_fields(count, true);
    static tel_sample out[TEL_STORE_CAP];
    (void)fields_sample_frame(out, TEL_STORE_CAP); // the first pass emits everything once
    float v = 0.0f;
    for (auto _ : state) {
        state.PauseTiming();
        v += 1.0f;
        move_values(m, v);
        state.ResumeTiming();
        benchmark::DoNotOptimize(fields_sample_frame(out, TEL_STORE_CAP));
    }
    state.SetLabel(MOTION_NAMES[m]);
}

void frame_cases(benchmark::internal::Benchmark *b) {
    for (int n : {16, 64}) {
        for (int m : {ALL_CHANGING, NONE_CHANGING, THIRTY_PERCENT}) b->Args({n, m});
    }
}
BENCHMARK(BM_FramePass)->Apply(frame_cases);

void cases(benchmark::internal::Benchmark *b) {
    for (int n : {16, 64, 256}) {
        for (int m : {ALL_CHANGING, NONE_CHANGING, THIRTY_PERCENT}) b->Args({n, m});
    }
}
BENCHMARK(BM_Tick)->Apply(cases);
BENCHMARK(BM_BareLoop)->Apply(cases);

// Keeps each run's time per iteration so the ratios can be printed after the table.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratios() const {
        std::printf("\ntick and frame pass / bare loop, CPU time per pass:\n");
        for (const auto &[name, tick] : times_) {
            const size_t at = name.find('/');
            const std::string kind = name.substr(0, at);
            if (kind != "BM_Tick" && kind != "BM_FramePass") continue;
            auto bare = times_.find("BM_BareLoop" + name.substr(at));
            if (bare == times_.end() || bare->second <= 0.0) continue;
            std::printf("  %-26s %6.2fx\n", name.substr(3).c_str(), tick / bare->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
