// Files, POSIX side: rename replaces its target in one step.
#include "platform/fs.h"

#include <cstdio>

#include "platform/fault.h"

int fs_replace(const char *from, const char *to) {
    if (from == nullptr || to == nullptr) return -1;
    if (fault_hit(FAULT_FILE_REPLACE)) return -1;
    return std::rename(from, to) == 0 ? 0 : -1;
}
