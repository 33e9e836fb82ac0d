// Reading at offsets, POSIX side: pread reads where it is told without a file position shared
// with anybody, and open, fstat, pread and close allocate nothing.
#include "platform/reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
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

int64_t reader_size(const reader_file *f) {
    struct stat st;
    if (f->handle < 0 || fstat(static_cast<int>(f->handle), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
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
