// Reading at offsets, Windows side: ReadFile with the offset in an OVERLAPPED structure reads
// where it is told on a handle opened for synchronous reading. The file is shared for
// reading, writing and deleting, as the simulator and its updater expect of their own files.
#include "platform/reader.h"

#include <windows.h>

int reader_open(reader_file *f, const char *path) {
    f->handle = -1;
    if (path == nullptr) return -1;
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    f->handle = reinterpret_cast<intptr_t>(h);
    return 0;
}

int64_t reader_size(const reader_file *f) {
    LARGE_INTEGER size;
    if (f->handle == -1 || !GetFileSizeEx(reinterpret_cast<HANDLE>(f->handle), &size)) return -1;
    return static_cast<int64_t>(size.QuadPart);
}

int64_t reader_read_at(const reader_file *f, uint64_t offset, char *buf, size_t n) {
    if (f->handle == -1) return -1;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD want = n < 0x40000000u ? static_cast<DWORD>(n) : 0x40000000u;
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(f->handle), buf, want, &got, &at)) {
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return static_cast<int64_t>(got);
}

void reader_close(reader_file *f) {
    if (f->handle == -1) return;
    (void)CloseHandle(reinterpret_cast<HANDLE>(f->handle));
    f->handle = -1;
}
