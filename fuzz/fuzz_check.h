// What the fuzz targets assert: a broken property stops the run at once with its name, so
// libFuzzer keeps the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

inline void fuzz_check(bool ok, const char *what) {
    if (ok) return;
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
}

// A built message is refused (-1) or one whole line of its kind: NUL-terminated within its
// buffer, starting with its head, ending in "}" and a line feed, with no other line feed.
// A broken line is named by `what`, or by its head.
inline void fuzz_check_line(const char *msg, int len, size_t cap, const char *head,
                            const char *what = nullptr) {
    if (len < 0) return;
    if (what == nullptr) what = head;
    fuzz_check(static_cast<size_t>(len) < cap && msg[len] == '\0', what);
    fuzz_check(std::strncmp(msg, head, std::strlen(head)) == 0, what);
    fuzz_check(len >= 2 && msg[len - 1] == '\n' && msg[len - 2] == '}', what);
    fuzz_check(std::memchr(msg, '\n', static_cast<size_t>(len - 1)) == nullptr, what);
}
