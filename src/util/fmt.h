// Bounded formatting shared by every message, log line and file the plug-in writes.
//
// A writer appends parts into a caller's buffer, keeps only what fits, and counts the length
// the whole text needs. A builder asks `fmt_end` at the close: the text counts only when it
// and its NUL fit, so nothing is ever cut short. Numbers are formatted with std::to_chars,
// which prints exactly what %d, %.17g and %.2f print in the C locale, whatever locale the
// simulator set for the process.
#pragma once

#include <cstddef>
#include <cstdint>

struct fmt_writer {
    char *buf;
    size_t cap;
    size_t len; // length the text needs so far, also past the capacity
};

void fmt_begin(fmt_writer *w, char *buf, size_t cap);
void fmt_bytes(fmt_writer *w, const char *bytes, size_t n);
void fmt_str(fmt_writer *w, const char *s); // null counts as empty; no escaping
void fmt_char(fmt_writer *w, char c);
void fmt_int(fmt_writer *w, int64_t v);  // as %d
void fmt_uint(fmt_writer *w, uint64_t v);
void fmt_g17(fmt_writer *w, double v);   // as %.17g
// The shortest text that reads back to the same double, or to the same float (nan, -nan, inf
// and -inf as %g writes them).
void fmt_shortest(fmt_writer *w, double v);
void fmt_shortest_float(fmt_writer *w, float v);
void fmt_f2(fmt_writer *w, double v);    // as %.2f

// 1 while the text so far and a NUL still fit the capacity.
inline int fmt_fits(const fmt_writer *w) { return w->len < w->cap; }

// NUL-terminates and returns the length when the whole text and its NUL fit; -1 otherwise,
// and what stands in the buffer must then not be used.
int fmt_end(fmt_writer *w);
