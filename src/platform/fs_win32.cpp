// Files, Windows side: the C library's rename refuses an existing target, MoveFileEx with
// MOVEFILE_REPLACE_EXISTING replaces it in one step on the same volume.
#include "platform/fs.h"

#include <windows.h>

#include "platform/fault.h"

int fs_replace(const char *from, const char *to) {
    if (from == nullptr || to == nullptr) return -1;
    if (fault_hit(FAULT_FILE_REPLACE)) return -1;
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0 ? 0 : -1;
}
