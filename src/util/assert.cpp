// Failure path of CORVANE_ASSERT, compiled into debug and test builds only.
#include "util/assert.h"

#if defined(CORVANE_ASSERTS)
#include <cstdio>
#include <cstdlib>

void util_assert_fail(const char *expr, const char *file, int line) {
    std::fprintf(stderr, "assertion failed: %s (%s:%d)\n", expr, file, line);
    std::abort();
}
#endif
