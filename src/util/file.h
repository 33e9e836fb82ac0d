// Small text-file operations for the port file, the crash marker and the dataref list.
#pragma once

#include <cstddef>

// 1 when the file opened for reading, 0 when not. With a buffer of capacity >= 1 it is
// first emptied; with capacity >= 2 up to capacity - 1 bytes are read and NUL-terminated.
int file_read_text(const char *path, char *buffer, size_t capacity);

// Writes the text (nothing for null) into "<path>.tmp" and puts that in the place of the
// file, so a reader, or the next run after a crash or a full disk, finds the old text or the
// new one, never a cut or empty file. 0 when the new text is in place, -1 otherwise (the old
// file, if any, is then untouched).
int file_write_text(const char *path, const char *text);

// Empties the file where it stands and writes the text: for a file whose folder takes no new
// files. 0 on success, -1 otherwise.
int file_write_in_place(const char *path, const char *text);

// Deletes the file. 0 when no file is left at the path (also when there was none), -1 when it
// is still there.
int file_remove(const char *path);
