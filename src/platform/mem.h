// Mapping the pages of static storage ahead of use. One source file per platform.
#pragma once

#include <cstddef>

// Makes every page of the range present and writable without reading or writing a byte of it,
// so another thread may use the memory meanwhile: its first write later costs no page fault.
// Best effort: a range the system will not map ahead stays as it was. Any thread.
void mem_populate(void *begin, size_t bytes);
