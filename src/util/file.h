// Small text-file operations for the port file, the crash marker and the dataref list.
#pragma once

#include <cstddef>

// 1 when the file opened for reading, 0 when not. With a buffer of capacity >= 1 it is
// first emptied; with capacity >= 2 up to capacity - 1 bytes are read and NUL-terminated.
int file_read_text(const char *path, char *buffer, size_t capacity);

// Creates or empties the file and writes the text (nothing for null). Failures are silent.
void file_write_text(const char *path, const char *text);

// Deletes the file; 0 on success.
int file_remove(const char *path);
