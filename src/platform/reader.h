// Reading a file at chosen offsets, for the simulator's dataref list: no stream, no buffer of
// the C library's and nothing allocated, so the session thread can open it and look lines up
// for every page it sends. Binary: offsets are bytes on every platform, and line ends are the
// caller's to read. One source file per platform.
#pragma once

#include <cstddef>
#include <cstdint>

struct reader_file {
    intptr_t handle; // -1 while not open
};

// 0 with the file open for reading, else -1 (the file is then not open). Others may still
// write, rename or delete the file while it is open.
int reader_open(reader_file *f, const char *path);
// The file's size in bytes; -1 when not known.
int64_t reader_size(const reader_file *f);
// Up to n bytes from offset on into buf: the bytes read, 0 at the end of the file, -1 on
// failure.
int64_t reader_read_at(const reader_file *f, uint64_t offset, char *buf, size_t n);
// Closes the file; one that is not open is left alone.
void reader_close(reader_file *f);
