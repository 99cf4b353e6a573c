#pragma once
// Whether this test program was built under AddressSanitizer or ThreadSanitizer (make
// sanitize). Their runtimes slow every thread of the program several fold, and nothing
// else: the sound servers, the players and the test's own listeners run at full speed.

#include <gtest/gtest.h>

namespace vorn::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kBuiltWithSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kBuiltWithSanitizer = true;
#else
inline constexpr bool kBuiltWithSanitizer = false;
#endif
#else
inline constexpr bool kBuiltWithSanitizer = false;
#endif

}  // namespace vorn::testing

// Skips the test in a sanitizer build, saying why: only for a test whose check is a bound
// on real time, or on what a real server delivers in real time (a placement in
// milliseconds, a stop within a bound, a busy machine, an idle limit), which a program
// slowed several fold cannot hold. `why` names the bound. The normal build holds it; a
// test that checks what is recorded, not when, runs under the sanitizers too.
#define SKIP_WHERE_A_SANITIZER_SLOWS_TIME(why)                                                  \
  if (!::vorn::testing::kBuiltWithSanitizer) {                                                 \
  } else                                                                                       \
    GTEST_SKIP() << "built with a sanitizer, which slows this program several fold, and "     \
                    "the test bounds real time: "                                              \
                 << (why)
