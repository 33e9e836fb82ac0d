// Dataref adapters: the field table's lookup, type query and read, each one SDK call on a
// handle that was looked up once.
#include "plugin/dataref.h"

#include "util/assert.h"

XPLMDataRef dr_find(const char *name) { return XPLMFindDataRef(name); }

int32_t dr_types(XPLMDataRef handle) {
    if (handle == nullptr) return 0;
    return static_cast<int32_t>(XPLMGetDataRefTypes(handle));
}

int32_t dr_array_size(XPLMDataRef handle, int32_t type) {
    if (handle == nullptr) return -1;
    if (type == xplmType_FloatArray) return XPLMGetDatavf(handle, nullptr, 0, 0);
    if (type == xplmType_IntArray) return XPLMGetDatavi(handle, nullptr, 0, 0);
    return -1;
}

int32_t dr_read_bytes(XPLMDataRef handle, char *out, int32_t cap) {
    CORVANE_ASSERT(out != nullptr && cap >= 1);
    out[0] = '\0';
    if (handle == nullptr) return 0;
    const int32_t max = cap - 1;
    int32_t n = XPLMGetDatab(handle, out, 0, max);
    // Some simulators report what the text would need, or a negative count: never trust it.
    if (n < 0) n = 0;
    if (n > max) n = max;
    out[n] = '\0';
    return n;
}

void dr_read_text(const char *name, char *out, int32_t cap) {
    out[0] = '\0';
    XPLMDataRef ref = XPLMFindDataRef(name);
    if (ref == nullptr) return;
    (void)dr_read_bytes(ref, out, cap);
}
