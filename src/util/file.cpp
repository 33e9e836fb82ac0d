// Small text-file operations, on the standard library's stdio.
#include "util/file.h"

#include <cstdio>
#include <cstring>

int file_read_text(const char *path, char *buffer, size_t capacity) {
    if (buffer != nullptr && capacity >= 1) buffer[0] = '\0';
    if (path == nullptr) return 0;
    std::FILE *f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    if (buffer != nullptr && capacity >= 2) {
        size_t n = std::fread(buffer, 1, capacity - 1, f);
        buffer[n] = '\0';
    }
    std::fclose(f);
    return 1;
}

void file_write_text(const char *path, const char *text) {
    if (path == nullptr) return;
    std::FILE *f = std::fopen(path, "w");
    if (f == nullptr) return;
    if (text != nullptr) std::fwrite(text, 1, std::strlen(text), f);
    std::fclose(f);
}

int file_remove(const char *path) {
    if (path == nullptr) return -1;
    return std::remove(path) == 0 ? 0 : -1;
}
