// The stand-in simulator as the fuzz targets see it: a few datarefs of every type the
// plug-in reads, with awkward values (NaN, infinities, extremes), and a few commands. Names
// are short so that a fuzzer finds them; the dictionary lists them.
#pragma once

#include <cstdint>

// Sets the stand-in up once per process.
void fuzz_standin_once();
// Moves every value a little, so sampling passes see changes; step is any number.
void fuzz_standin_move(uint32_t step);
