// The number readers against the C library in the C locale (this program never changes its
// locale): text_atof must give strtod's value and text_atoi strtol's, clamped to 32 bits, for
// the same text, whatever stands after the number.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/text.h"

namespace {
constexpr size_t NUMBER_TEXT_MAX = 4096;

[[noreturn]] void numbers_fail(const char *what, const char *text, double got, double want) {
    std::fprintf(stderr, "%s differs for \"%s\": got %.17g, the C library gives %.17g\n", what, text, got, want);
    std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static char text[NUMBER_TEXT_MAX + 1];
    size_t n = size < NUMBER_TEXT_MAX ? size : NUMBER_TEXT_MAX;
    std::memcpy(text, data, n);
    text[n] = '\0';

    char *number_end = nullptr;
    double want = std::strtod(text, &number_end);
    // Nothing converted is a zero; mingw's strtod keeps a lone sign on it ("--5" reads -0).
    if (number_end == text) want = 0.0;
    const double got = text_atof(text);
    // NaN payloads may differ; NaN-ness and the sign may not.
    const bool same = std::isnan(want) ? std::isnan(got) && std::signbit(got) == std::signbit(want)
                                       : std::memcmp(&got, &want, sizeof got) == 0;
    if (!same) numbers_fail("text_atof", text, got, want);

    long wide = std::strtol(text, nullptr, 10);
    if (wide > INT32_MAX) wide = INT32_MAX;
    if (wide < INT32_MIN) wide = INT32_MIN;
    const int32_t got_int = text_atoi(text);
    if (got_int != wide) numbers_fail("text_atoi", text, got_int, static_cast<double>(wide));
    return 0;
}
