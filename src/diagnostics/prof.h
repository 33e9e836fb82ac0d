// Read-cost profiler: times repeated reads of every available configured field.
#pragma once

#include <cstdint>

#include "protocol/records.h"
#include "telemetry/fields.h"

constexpr int32_t PROF_RESULTS_MAX = 256;
constexpr int32_t PROF_PAGE_MAX = 64;
// However large the requested count, a field is read for at most this long, and one tick
// measures for at most the tick budget; a measurement that needs more goes on at the next
// tick, field by field, while telemetry keeps flowing.
constexpr uint64_t PROF_FIELD_SLICE_NS = 1000000;
constexpr uint64_t PROF_TICK_BUDGET_NS = 5000000;

void prof_init();
void prof_prepare(); // any thread: maps the measurement's pages
void prof_request(int32_t iterations);              // session thread
int prof_take_request(int32_t *iterations);         // main thread
// Session thread, when it stores a configuration: results not yet handed out, and those of a
// measurement still running, are dropped, since their ids name fields of the old table.
void prof_table_changed();
// Main thread, when it applies a configuration: ends a measurement still running.
void prof_stop();
// Main thread. Starts a measurement with the count, discarding earlier results and any
// measurement still running.
void prof_start(int32_t iterations);
// Main thread, once per tick: measures the next fields within the tick budget. 1 when this
// step finished the measurement and its results are ready to be taken, else 0.
int prof_step(value_reader reader);
// Main thread: a whole measurement at once, in as many steps as it takes (tests and tools;
// the flight loop steps instead).
void prof_run(value_reader reader, int32_t iterations);
int32_t prof_take_page(prof_result *out, int32_t max, int32_t *more); // session thread
