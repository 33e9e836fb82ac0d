// Paging of a result list that the session thread hands out a page per pass (discovery
// entries, profile results). The caller holds the list's lock.
#pragma once

#include <cstdint>

// Copies up to max records from the cursor on into out, advances the cursor, sets *more
// (when given) to whether records remain, and empties the list once its last record has
// gone out, so the next listing appends from the front again. Returns the records copied.
template <typename T>
int32_t paging_take(const T *items, int32_t *count, int32_t *cursor, T *out, int32_t max, int32_t *more) {
    int32_t left = *count - *cursor;
    int32_t n = max < left ? max : left;
    if (out == nullptr || n < 0) n = 0;
    for (int32_t i = 0; i < n; i++) out[i] = items[*cursor + i];
    *cursor += n;
    if (more != nullptr) *more = *count - *cursor > 0 ? 1 : 0;
    if (*cursor >= *count) {
        *count = 0;
        *cursor = 0;
    }
    return n;
}
