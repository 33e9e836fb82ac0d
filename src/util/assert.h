// Assertions for programmer errors. Active in debug and test builds only: inside the
// simulator a release build must never abort, so there they compile to nothing.
#pragma once

#if defined(CORVANE_ASSERTS)
void util_assert_fail(const char *expr, const char *file, int line);
#define CORVANE_ASSERT(expr) ((expr) ? (void)0 : util_assert_fail(#expr, __FILE__, __LINE__))
#else
#define CORVANE_ASSERT(expr) ((void)0)
#endif
