// Bounded formatting with std::to_chars.
#include "util/fmt.h"

#include <charconv>
#include <cstring>

// Writes a NUL at once so the buffer already reads as empty if the builder stops before fmt_end; a
// null buffer or zero capacity leaves fmt_end to return -1.
void fmt_begin(fmt_writer *w, char *buf, size_t cap) {
    w->buf = buf;
    w->cap = cap;
    w->len = 0;
    if (buf != nullptr && cap > 0) buf[0] = '\0';
}

void fmt_bytes(fmt_writer *w, const char *bytes, size_t n) {
    if (w->len < w->cap && n > 0) {
        size_t room = w->cap - w->len;
        // Copies only the bytes that fit, yet the length below still grows by all n so fmt_end
        // sees the overflow: with cap 8, len 6 and n 5, two bytes are copied and len becomes 11.
        std::memcpy(w->buf + w->len, bytes, n < room ? n : room);
    }
    w->len += n;
}

void fmt_str(fmt_writer *w, const char *s) {
    if (s != nullptr) fmt_bytes(w, s, std::strlen(s));
}

void fmt_char(fmt_writer *w, char c) { fmt_bytes(w, &c, 1); }

// Every number goes through std::to_chars into a buffer wide enough for its longest text.
template <typename T, typename... Format> static void fmt_number(fmt_writer *w, T v, Format... format) {
    char tmp[40];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v, format...);
    fmt_bytes(w, tmp, static_cast<size_t>(r.ptr - tmp));
}

void fmt_int(fmt_writer *w, int64_t v) { fmt_number(w, v); }

void fmt_uint(fmt_writer *w, uint64_t v) { fmt_number(w, v); }

void fmt_g17(fmt_writer *w, double v) { fmt_number(w, v, std::chars_format::general, 17); }

void fmt_shortest(fmt_writer *w, double v) { fmt_number(w, v); }

void fmt_shortest_float(fmt_writer *w, float v) { fmt_number(w, v); }

void fmt_f2(fmt_writer *w, double v) {
    // The largest double has 309 integer digits; with sign, point and two decimals 313.
    char tmp[330];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed, 2);
    fmt_bytes(w, tmp, static_cast<size_t>(r.ptr - tmp));
}

int fmt_end(fmt_writer *w) {
    // The NUL needs its own byte: with cap 8, a len of 7 puts it at index 7, while a len of 8
    // fails.
    if (w->buf == nullptr || w->len >= w->cap) return -1;
    w->buf[w->len] = '\0';
    return static_cast<int>(w->len);
}
