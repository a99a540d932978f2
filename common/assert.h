// KORVEX_ASSERT: a check of the program's own invariants (a caller's fault,
// never bad input), on in the debug and sanitizer builds, compiled out in
// Release, where it costs nothing.
#pragma once

#if defined(NDEBUG) && !defined(KORVEX_CHECKED)
#define KORVEX_ASSERT(condition) static_cast<void>(0)
#else
#define KORVEX_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : ::korvex::assertionFailed(#condition, __FILE__, __LINE__))
#endif

namespace korvex {

// Writes where and what failed to standard error and aborts: a broken
// invariant is a fault in korvex, not a condition to report and go on.
[[noreturn]] void assertionFailed(const char* condition, const char* file, int line);

}  // namespace korvex
