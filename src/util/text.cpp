// Locale-free text helpers.
#include "util/text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

size_t text_copy_n(char *dst, size_t cap, const char *src, size_t n) {
    if (dst == nullptr || cap == 0) return 0;
    if (src == nullptr) n = 0;
    if (n > cap - 1) n = cap - 1;
    if (n > 0) std::memcpy(dst, src, n);
    dst[n] = '\0';
    return n;
}

size_t text_copy(char *dst, size_t cap, const char *src) {
    return text_copy_n(dst, cap, src, src == nullptr ? 0 : std::strlen(src));
}

int32_t text_atoi(const char *s) {
    if (s == nullptr) return 0;
    while (text_is_space(*s)) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = (*s++ == '-');
    int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        if (v <= 2147483648LL) v = v * 10 + (*s - '0');
    }
    if (negative) v = -v;
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Bytes a decimal, hexadecimal, inf or nan(...) spelling may hold after its sign.
static int text_is_number_byte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
           c == '-' || c == '_' || c == '(' || c == ')';
}

static int text_is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// For a number that from_chars found out of range: whether it lies above the largest double
// (strtod then gives infinity) rather than below the smallest (strtod then gives zero). Only
// the sign of its order of magnitude matters, which is far from zero either way: the power of
// the base of its leading significant digit plus the exponent. Counts saturate, so the digits
// of a whole request line cannot overflow them.
static bool text_is_huge(const char *p, const char *end, bool hex) {
    constexpr int64_t count_max = int64_t{1} << 40;
    int64_t whole_digits = 0;     // significant digits before the point
    int64_t leading_zeros = 0;    // zeros after the point before the first significant digit
    bool after_point = false, significant = false;
    for (; p < end; ++p) {
        char c = *p;
        if (c == '.' && !after_point) {
            after_point = true;
            continue;
        }
        if (!(hex ? text_is_hex(c) : (c >= '0' && c <= '9'))) break;
        if (c != '0') significant = true;
        if (!after_point && significant && whole_digits < count_max) whole_digits++;
        if (after_point && !significant && leading_zeros < count_max) leading_zeros++;
    }
    int64_t magnitude = whole_digits > 0 ? whole_digits - 1 : -(leading_zeros + 1);
    if (hex) magnitude *= 4; // a hexadecimal digit is four binary places; p counts binary ones
    int64_t exponent = 0;
    if (p < end && (*p | 0x20) == (hex ? 'p' : 'e')) {
        ++p;
        bool negative = false;
        if (p < end && (*p == '+' || *p == '-')) negative = (*p++ == '-');
        for (; p < end && *p >= '0' && *p <= '9'; ++p) {
            if (exponent < count_max) exponent = exponent * 10 + (*p - '0');
        }
        if (negative) exponent = -exponent;
    }
    return magnitude + exponent > 0;
}

double text_atof(const char *s) {
    if (s == nullptr) return 0.0;
    while (text_is_space(*s)) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = (*s++ == '-');
    // One sign only: from_chars would take a second minus as the number's own.
    if (*s == '+' || *s == '-') return 0.0;
    // The number ends at the first byte no number can hold; measuring only that far keeps a
    // read inside a long request line from costing the whole rest of the line.
    const char *end = s;
    while (text_is_number_byte(*end)) ++end;
    double v = 0.0;
    bool hex = false;
    const char *start = s;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && (text_is_hex(s[2]) || (s[2] == '.' && text_is_hex(s[3])))) {
        hex = true;
        start = s + 2;
        // The standard library's hexadecimal reader takes an exponent such as "p+-1"; strtod
        // ends the number before a "p" that is not followed by one sign at most and a digit.
        const char *p = start;
        while (text_is_hex(*p)) ++p;
        if (*p == '.') ++p;
        while (text_is_hex(*p)) ++p;
        if (*p == 'p' || *p == 'P') {
            const char *digits = p + 1;
            if (*digits == '+' || *digits == '-') ++digits;
            if (*digits >= '0' && *digits <= '9') {
                for (p = digits; *p >= '0' && *p <= '9'; ++p) {
                }
            }
        }
        end = p;
    }
    auto r = std::from_chars(start, end, v, hex ? std::chars_format::hex : std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        v = text_is_huge(start, r.ptr, hex) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (r.ec != std::errc()) {
        return 0.0; // nothing numeric: a plain zero, without the sign
    }
    return negative ? -v : v;
}
