// Small text-file operations, on the standard library's stdio.
#include "util/file.h"

#include <cstdio>
#include <cstring>

#include "platform/fault.h"
#include "platform/fs.h"
#include "util/fmt.h"

// The plug-in's paths are at most 1200 bytes; the temporary name adds a suffix.
constexpr size_t FILE_TEMP_PATH_CAP = 1280;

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

// Writes the whole text into the file at path, created or emptied; 0 only when every byte
// reached the file: a full disk shows at fwrite, at the flush or only at the close.
static int file_write_all(const char *path, const char *text) {
    std::FILE *f = std::fopen(path, "w");
    if (f == nullptr) return -1;
    size_t n = text != nullptr ? std::strlen(text) : 0;
    bool ok = !fault_hit(FAULT_FILE_WRITE) && std::fwrite(text != nullptr ? text : "", 1, n, f) == n;
    ok = std::fflush(f) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    return ok ? 0 : -1;
}

int file_write_text(const char *path, const char *text) {
    if (path == nullptr) return -1;
    char temp[FILE_TEMP_PATH_CAP];
    fmt_writer w;
    fmt_begin(&w, temp, sizeof temp);
    fmt_str(&w, path);
    fmt_str(&w, ".tmp");
    if (fmt_end(&w) < 0) return -1;
    if (file_write_all(temp, text) == 0 && fs_replace(temp, path) == 0) return 0;
    (void)std::remove(temp);
    return -1;
}

int file_write_in_place(const char *path, const char *text) {
    if (path == nullptr) return -1;
    return file_write_all(path, text);
}

int file_remove(const char *path) {
    if (path == nullptr) return -1;
    if (!fault_hit(FAULT_FILE_REMOVE) && std::remove(path) == 0) return 0;
    std::FILE *f = std::fopen(path, "r");
    if (f == nullptr) return 0; // there was nothing to delete
    std::fclose(f);
    return -1;
}
