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

double text_atof(const char *s) {
    if (s == nullptr) return 0.0;
    while (text_is_space(*s)) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = (*s++ == '-');
    // The number ends at the first byte no number can hold; measuring only that far keeps a
    // read inside a long request line from costing the whole rest of the line.
    const char *end = s;
    while (text_is_number_byte(*end)) ++end;
    double v = 0.0;
    std::chars_format format = std::chars_format::general;
    const char *start = s;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && (text_is_hex(s[2]) || s[2] == '.')) {
        format = std::chars_format::hex;
        start = s + 2;
    }
    auto r = std::from_chars(start, end, v, format);
    if (r.ec == std::errc::result_out_of_range) {
        // strtod gives infinity for overflow and zero for underflow; the exponent's sign
        // tells the two apart.
        const char *e = start;
        const char exp_mark = format == std::chars_format::hex ? 'p' : 'e';
        while (e < r.ptr && (*e | 0x20) != exp_mark) ++e;
        bool small = e < r.ptr && e + 1 < r.ptr && e[1] == '-';
        v = small ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (r.ec != std::errc()) {
        v = 0.0;
    }
    return negative ? -v : v;
}
