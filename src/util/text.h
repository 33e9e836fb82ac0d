// Text helpers with the C library's meaning but none of its locale: requests and names are
// read the same way whatever locale the simulator set.
#pragma once

#include <cstddef>
#include <cstdint>

// Copies src (null counts as empty) into dst, cut to cap - 1 bytes, always NUL-terminated
// when cap >= 1. Returns the bytes copied.
size_t text_copy(char *dst, size_t cap, const char *src);

// Copies n bytes of src, cut to cap - 1, NUL-terminated.
size_t text_copy_n(char *dst, size_t cap, const char *src, size_t n);

// Reads a decimal integer as atoi does (leading white space, optional sign, digits up to
// the first other byte, 0 without digits). Saturates at the 32-bit range.
int32_t text_atoi(const char *s);

// Reads a decimal floating number as atof does in the C locale (white space, sign, digits
// with a full stop, exponent, inf, nan, hexadecimal), 0.0 when nothing numeric stands there.
double text_atof(const char *s);

// 1 for the C locale's white space: space, \t, \n, \v, \f, \r.
inline int text_is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
