// Read-cost profiler: times repeated reads of every available configured field.
#pragma once

#include <cstdint>

#include "protocol/records.h"
#include "telemetry/fields.h"

constexpr int32_t PROF_RESULTS_MAX = 256;
constexpr int32_t PROF_PAGE_MAX = 64;

void prof_init();
void prof_request(int32_t iterations);              // session thread
int prof_take_request(int32_t *iterations);         // main thread
void prof_run(value_reader reader, int32_t iterations); // main thread
int32_t prof_take_page(prof_result *out, int32_t max, int32_t *more); // session thread
