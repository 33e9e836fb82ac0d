// Reading at offsets, POSIX side: pread reads where it is told without a file position shared
// with anybody, and open, lseek, pread and close allocate nothing.
#include "platform/reader.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

int reader_open(reader_file *f, const char *path) {
    f->handle = -1;
    if (path == nullptr) return -1;
    int fd = -1;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    f->handle = fd;
    return 0;
}

// The end's offset, not fstat: with glibc 2.33 and later headers fstat links to a symbol
// that the oldest systems the plug-in loads on (glibc 2.31) lack. pread never moves the
// position, so where it is left does not matter.
int64_t reader_size(const reader_file *f) {
    if (f->handle < 0) return -1;
    const off_t end = lseek(static_cast<int>(f->handle), 0, SEEK_END);
    return end < 0 ? -1 : static_cast<int64_t>(end);
}

int64_t reader_read_at(const reader_file *f, uint64_t offset, char *buf, size_t n) {
    if (f->handle < 0 || offset > static_cast<uint64_t>(INT64_MAX)) return -1;
    ssize_t got = -1;
    do {
        got = pread(static_cast<int>(f->handle), buf, n, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return static_cast<int64_t>(got);
}

void reader_close(reader_file *f) {
    if (f->handle < 0) return;
    (void)close(static_cast<int>(f->handle));
    f->handle = -1;
}
